-- Fair claims: the queue takes turns across bands. Each claim goes to the band whose last claim
-- lies furthest back (a band never served first), and within that band to its oldest job; so
-- one band's twenty uploads no longer push another band's song behind all of them, and with
-- several waiting bands each gets one job in turn. Leases stay as they were: a job whose lease
-- ran out is claimable again, in its band's turn.

-- When each band last had a job claimed (only the queue reads and writes it).
create table private.job_turns (
  group_id uuid primary key references public.groups (id) on delete cascade,
  last_claim timestamptz not null
);
revoke all on private.job_turns from public, anon, authenticated;

-- The queue's candidates per band, oldest first.
create index jobs_band_queue on public.jobs (group_id, created_at, id) where status in ('queued', 'running');

create or replace function public.claim_job(p_lease_seconds integer default 120) returns setof public.jobs
language plpgsql security definer set search_path = ''
as $$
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
    order by t.last_claim nulls first, q.created_at, q.id
    limit 1
    for update of q skip locked
  )
  returning j.* into v_job;
  if v_job.id is null then
    return;
  end if;
  insert into private.job_turns as t (group_id, last_claim) values (v_job.group_id, clock_timestamp())
  on conflict (group_id) do update set last_claim = excluded.last_claim;
  if v_job.kind = 'song' then
    update public.songs s set status = 'processing', error_message = null where s.id = v_job.song_id;
  end if;
  return next v_job;
end
$$;

revoke all on function public.claim_job(integer) from public, anon, authenticated;
grant execute on function public.claim_job(integer) to service_role;
