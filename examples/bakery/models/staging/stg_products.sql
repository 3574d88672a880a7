select
    id as product_id,
    name as product_name,
    category,
    price_cents / 100.0 as unit_price
from {{ source('shop', 'raw_products') }}
