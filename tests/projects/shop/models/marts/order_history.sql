select
    customer_id,
    order_id,
    order_date,
    amount,
    sum(amount) over w as running_total,
    rank() over w as order_rank
from {{ ref('int_order_payments') }}
window w as (partition by customer_id order by order_date, order_id)
