with items as (
    select * from {{ ref('stg_order_items') }}
),

products as (
    select * from {{ ref('stg_products') }}
)

select
    items.order_item_id,
    items.order_id,
    items.product_id,
    products.category,
    items.quantity,
    products.unit_price,
    items.quantity * products.unit_price as line_total
from items
join products on items.product_id = products.product_id
