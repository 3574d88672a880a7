select
    id as store_id,
    name as store_name,
    city,
    cast(opened_at as date) as opened_on
from {{ source('shop', 'raw_stores') }}
