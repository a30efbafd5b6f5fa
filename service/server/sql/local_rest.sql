-- What the local service's table interface needs in the database beyond the migrations: the
-- guard that stops building an answer once it grows past the size limit. A schema of its own,
-- not exposed as an interface, so it changes nothing that the migrations give a hosted project.
create schema if not exists local_rest;
revoke all on schema local_rest from public;
grant usage on schema local_rest to anon, authenticated, service_role;

-- True while the answer so far (`p_bytes`) is within `p_limit`; past it the statement fails at
-- once, before more rows are read or turned into JSON.
create or replace function local_rest.answer_fits(p_bytes bigint, p_limit bigint) returns boolean
language plpgsql volatile set search_path = ''
as $$
begin
  if p_bytes > p_limit then
    raise exception using errcode = '54000', message = 'lyrafold: answer too large', detail = p_limit::text;
  end if;
  return true;
end
$$;
revoke all on function local_rest.answer_fits(bigint, bigint) from public;
grant execute on function local_rest.answer_fits(bigint, bigint) to anon, authenticated, service_role;
