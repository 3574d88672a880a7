select
    customer_id,
    order_id,
    order_date,
    status
from {{ ref('stg_orders') }}
qualify row_number() over (partition by customer_id order by order_date desc) = 1
