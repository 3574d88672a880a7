with sold as (
    select
        items.product_id,
        sum(items.quantity) as units_sold,
        sum(items.line_total) as revenue
    from {{ ref('int_order_items_priced') }} as items
    join {{ ref('stg_orders') }} as orders on items.order_id = orders.order_id
    where orders.status = 'completed'
    group by items.product_id
)

select
    products.product_id,
    products.product_name,
    products.category,
    coalesce(sold.units_sold, 0) as units_sold,
    coalesce(sold.revenue, 0) as revenue,
    rank() over (partition by products.category order by coalesce(sold.revenue, 0) desc) as rank_in_category
from {{ ref('stg_products') }} as products
left join sold on products.product_id = sold.product_id
