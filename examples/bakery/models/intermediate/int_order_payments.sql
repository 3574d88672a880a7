select
    order_id,
    count(*) as payment_count,
    sum(amount) as amount_paid,
    sum(case when payment_method = 'gift_card' then amount else 0 end) as gift_card_amount
from {{ ref('stg_payments') }}
group by order_id
