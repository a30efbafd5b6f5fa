// The band's members: everyone sees who is in it and may leave; the owner removes members and
// revokes the current invite.
import { useCallback, useEffect, useRef, useState } from 'react';
import { LogOut, UserMinus, XCircle } from 'lucide-react';
import { errorMessage } from '../app/errors';
import type { Action } from '../app/useAction';
import type { ServiceClient, SignedInUser } from '../service/client';
import { callProcedure, columns, rows, table, type Procedures } from '../service/contract';
import { MEMBERS } from './texts';
import { day, dayAndTime } from '../shared/format';

type MemberEntry = Procedures['list_group_members']['result'][number];

export interface MembersProps {
  client: ServiceClient;
  user: SignedInUser;
  groupId: string;
  /** Whether the user owns the band. */
  owner: boolean;
  /** The page's action, so errors and notices show in one place. */
  action: Action;
  /** The invite link the page made last; a new one is loaded as the current invite. */
  invite: string;
  /** After leaving: the page loads its bands again. */
  onLeft(): Promise<unknown>;
  /** After revoking: the page forgets the link it shows. */
  onInviteRevoked(): void;
}

/** Throws the service's error of a `{ data, error }` answer, else gives the data. */
function answer<T>({ data, error }: { data: T; error: unknown }): T {
  if (error) throw error;
  return data;
}


export function Members({ client, user, groupId, owner, action, invite, onLeft, onInviteRevoked }: MembersProps) {
  const { busy, run, setError } = action;
  const [members, setMembers] = useState<MemberEntry[] | null>(null);
  const [inviteUntil, setInviteUntil] = useState('');
  // The list is loaded only while the fold-out is open.
  const [open, setOpen] = useState(false);
  const shown = useRef(groupId);

  /** Loads the members and, for the owner, the current invite; a result for another band is dropped. */
  const load = useCallback(async () => {
    const group = shown.current;
    const [list, invites] = await Promise.all([
      callProcedure(client, 'list_group_members', { p_group: group }).then(answer),
      owner
        ? table(client, 'group_invites').select(columns('group_invites', 'group_id', 'expires_at')).eq('group_id', group).gt('expires_at', new Date().toISOString())
        : Promise.resolve({ data: [], error: null }),
    ]);
    const current = rows<{ expires_at: string }>(invites)[0];
    if (group !== shown.current) return;
    setMembers(list ?? []);
    setInviteUntil(current?.expires_at ?? '');
  }, [client, owner]);

  useEffect(() => {
    shown.current = groupId;
    setMembers(null);
    setInviteUntil('');
    if (!open) return undefined;
    let live = true;
    load().catch((failure: unknown) => live && setError(errorMessage(failure)));
    return () => void (live = false);
  }, [groupId, invite, open, load, setError]);

  const nameOf = (member: MemberEntry) => member.display_name ?? `${MEMBERS.noName} (${MEMBERS.since}${day(member.joined_at)})`;
  const others = (members ?? []).filter((member) => member.user_id !== user.id);

  const remove = (member: MemberEntry) =>
    void run(async () => {
      if (!window.confirm(MEMBERS.confirmRemove(nameOf(member)))) return;
      answer(await callProcedure(client, 'remove_group_member', { p_group: groupId, p_user: member.user_id }));
      action.setNotice(inviteUntil ? MEMBERS.removedInviteOpen : MEMBERS.removed);
      await load();
    });

  const leave = () =>
    void run(async () => {
      // An owner with others still in the band is refused by the service, with what to do instead.
      const question = !owner ? MEMBERS.confirmLeave : others.length === 0 ? MEMBERS.confirmLeaveLast : null;
      if (question && !window.confirm(question)) return;
      answer(await callProcedure(client, 'leave_group', { p_group: groupId }));
      action.setNotice(MEMBERS.left);
      await onLeft();
    });

  const revoke = () =>
    void run(async () => {
      if (!window.confirm(MEMBERS.confirmRevoke)) return;
      answer(await callProcedure(client, 'revoke_group_invite', { p_group: groupId }));
      onInviteRevoked();
      action.setNotice(MEMBERS.revoked);
      await load();
    });

  return (
    <details className="members" onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>
        {MEMBERS.title}
        {members ? ` (${members.length})` : ''}
      </summary>
      {members === null ? (
        <p className="loading">{MEMBERS.loading}</p>
      ) : (
        <ul className="member-list" aria-label={MEMBERS.title}>
          {members.map((member) => (
            <li key={member.user_id}>
              <span>
                {nameOf(member)}
                {member.user_id === user.id && MEMBERS.you}
                {member.is_owner && MEMBERS.owner}
              </span>
              {owner && member.user_id !== user.id && (
                <button type="button" className="secondary" disabled={busy} aria-label={`${MEMBERS.remove}: ${nameOf(member)}`} onClick={() => remove(member)}>
                  <UserMinus aria-hidden="true" /> {MEMBERS.remove}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {owner && inviteUntil && (
        <p className="invite-state">
          {MEMBERS.inviteValid}
          {dayAndTime(inviteUntil)}{' '}
          <button type="button" className="secondary" disabled={busy} onClick={revoke}>
            <XCircle aria-hidden="true" /> {MEMBERS.revoke}
          </button>
        </p>
      )}
      <button type="button" className="secondary" disabled={busy || members === null} onClick={leave}>
        <LogOut aria-hidden="true" /> {MEMBERS.leave}
      </button>
    </details>
  );
}
