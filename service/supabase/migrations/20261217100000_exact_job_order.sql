-- The queue's order from counters instead of clocks. Jobs queued within one tick of the clock
-- (the embedded database's clock counts whole milliseconds; one statement may queue several)
-- and claims made within one tick tied, and the tie went to a random id: a band could be served
-- twice in a row or a younger job before an older one. Each job now has its place in the queue
-- and each band's last claim its turn number, both from sequences; the timestamps stay as the
-- record of when.

-- Existing jobs keep their order by time; new ones follow.
alter table public.jobs add column queue_order bigint;
update public.jobs j set queue_order = r.n
from (select id, row_number() over (order by created_at, id) as n from public.jobs) r
where r.id = j.id;
alter table public.jobs alter column queue_order set not null;
alter table public.jobs alter column queue_order add generated always as identity;
select setval(pg_get_serial_sequence('public.jobs', 'queue_order'),
              coalesce((select max(queue_order) from public.jobs), 0) + 1, false);
-- The platform hands new objects in public to the API roles; the queue's counter is the queue's.
revoke all on sequence public.jobs_queue_order_seq from public, anon, authenticated;

drop index public.jobs_queue;
drop index public.jobs_band_queue;
create index jobs_queue on public.jobs (queue_order) where status in ('queued', 'running');

-- Each claim draws the next turn number; the band with the smallest (or none) is served next.
create sequence private.job_turn_order;
alter table private.job_turns add column turn bigint;
update private.job_turns t set turn = r.n
from (select group_id, row_number() over (order by last_claim, group_id) as n from private.job_turns) r
where r.group_id = t.group_id;
select setval('private.job_turn_order', coalesce((select max(turn) from private.job_turns), 0) + 1, false);
alter table private.job_turns alter column turn set default nextval('private.job_turn_order');
alter table private.job_turns alter column turn set not null;
alter sequence private.job_turn_order owned by private.job_turns.turn;

create or replace function public.claim_job(p_lease_seconds integer default 120)
returns table (id uuid, kind text, group_id uuid, song_id uuid, session_id uuid, lease uuid, input jsonb)
language plpgsql security definer set search_path = ''
as $$
#variable_conflict use_column
declare
  v_job public.jobs;
begin
  if p_lease_seconds is null or p_lease_seconds not between 1 and 86400 then
    raise exception 'Die Leihfrist muss zwischen 1 und 86400 Sekunden liegen.';
  end if;
  -- Competing workers skip rows another one has locked, so no job is handed out twice.
  update public.jobs j
  set status = 'running', progress = 0, error_message = null, started_at = now(), updated_at = now(),
      lease = gen_random_uuid(), lease_seconds = p_lease_seconds,
      lease_until = clock_timestamp() + make_interval(secs => p_lease_seconds)
  where j.id = (
    select q.id from public.jobs q
    left join private.job_turns t on t.group_id = q.group_id
    where q.status = 'queued'
       or (q.status = 'running' and q.lease_until < clock_timestamp())
    order by t.turn nulls first, q.queue_order
    limit 1
    for update of q skip locked
  )
  returning j.* into v_job;
  if v_job.id is null then
    return;
  end if;
  -- A fresh turn number for the band (the default draws it for the proposed row).
  insert into private.job_turns as t (group_id, last_claim) values (v_job.group_id, clock_timestamp())
  on conflict (group_id) do update set last_claim = excluded.last_claim, turn = excluded.turn;
  if v_job.kind = 'song' then
    update public.songs s set status = 'processing', error_message = null where s.id = v_job.song_id;
  end if;
  return query select v_job.id, v_job.kind, v_job.group_id, v_job.song_id, v_job.session_id, v_job.lease,
                      private.job_input(v_job);
end
$$;
