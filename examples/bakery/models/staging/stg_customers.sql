select
    id as customer_id,
    first_name,
    last_name,
    first_name || ' ' || last_name as full_name,
    cast(signup_date as date) as signed_up_on
from {{ source('shop', 'raw_customers') }}
