with orders as (
    select order_id, customer_id, order_date, status
    from {{ ref('stg_orders') }}
),

payments as (
    select order_id, payment_method, amount
    from {{ ref('stg_payments') }}
)

select
    orders.order_id,
    orders.customer_id,
    orders.order_date,
    orders.status,
    payments.payment_method,
    payments.amount
from orders
join payments on orders.order_id = payments.order_id
