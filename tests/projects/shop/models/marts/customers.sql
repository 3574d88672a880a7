with customer_orders as (
    select
        customer_id,
        min(order_date) as first_order,
        count(distinct order_id) as number_of_orders,
        sum(amount) as lifetime_value
    from {{ ref('int_order_payments') }}
    where status <> 'returned'
    group by customer_id
    having sum(amount) > 0
)

select
    c.customer_id,
    c.first_name,
    c.last_name,
    co.first_order,
    co.number_of_orders,
    co.lifetime_value
from {{ ref('stg_customers') }} as c
left join customer_orders as co on c.customer_id = co.customer_id
