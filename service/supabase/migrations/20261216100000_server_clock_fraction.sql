-- The service clock with its fraction of a millisecond (microseconds, as the database keeps
-- time). Whole milliseconds put every clock estimate half a millisecond early on average and
-- hid which of two calls was answered sooner. The answer stays epoch milliseconds, now a JSON
-- number with decimals; callers that read it as a number need no change.
drop function public.server_clock();

create function public.server_clock() returns double precision
language sql volatile set search_path = ''
as $$
  select (extract(epoch from clock_timestamp()) * 1000)::double precision
$$;

revoke all on function public.server_clock() from public, anon, authenticated;
grant execute on function public.server_clock() to authenticated;
