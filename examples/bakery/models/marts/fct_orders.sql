with orders as (
    select * from {{ ref('stg_orders') }}
),

order_totals as (
    select
        order_id,
        sum(quantity) as item_count,
        sum(line_total) as order_total
    from {{ ref('int_order_items_priced') }}
    group by order_id
),

payments as (
    select * from {{ ref('int_order_payments') }}
)

select
    orders.order_id,
    orders.customer_id,
    orders.store_id,
    orders.ordered_on,
    orders.status,
    order_totals.item_count,
    order_totals.order_total,
    coalesce(payments.amount_paid, 0) as amount_paid,
    coalesce(payments.gift_card_amount, 0) as gift_card_amount,
    row_number() over (partition by orders.customer_id order by orders.ordered_on, orders.order_id) as customer_order_number
from orders
join order_totals on orders.order_id = order_totals.order_id
left join payments on orders.order_id = payments.order_id
where orders.status <> 'pending'
