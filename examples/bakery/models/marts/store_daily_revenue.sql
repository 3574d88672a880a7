with daily as (
    select
        store_id,
        ordered_on,
        count(*) as order_count,
        sum(order_total) as revenue
    from {{ ref('fct_orders') }}
    where status = 'completed'
    group by store_id, ordered_on
)

select
    stores.store_name,
    stores.city,
    daily.ordered_on,
    daily.order_count,
    daily.revenue,
    sum(daily.revenue) over (partition by daily.store_id order by daily.ordered_on) as running_revenue
from daily
join {{ ref('stg_stores') }} as stores on daily.store_id = stores.store_id
