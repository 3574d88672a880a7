select order_id, amount, 'paid' as flow
from {{ ref('int_order_payments') }}
where payment_method in ('credit_card', 'bank_transfer')
union all
select order_id, -amount as amount, 'credit' as flow
from {{ ref('int_order_payments') }}
where payment_method in ('gift_card', 'coupon')
