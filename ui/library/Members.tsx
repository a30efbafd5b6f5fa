// The band's members: everyone sees who is in it and may leave; the owner removes members and
// revokes the current invite.
import { useCallback, useEffect, useState } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { LogOut, UserMinus, XCircle } from 'lucide-react';
import { useLoadError, type Action } from '../app/useAction';
import type { ServiceClient, SignedInUser } from '../service/client';
import { callProcedure, unwrap, type Procedures } from '../service/contract';
import { queryKeys, views } from '../service/queries';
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



export function Members({ client, user, groupId, owner, action, invite, onLeft, onInviteRevoked }: MembersProps) {
  const { busy, run, setError } = action;
  // The list is loaded only while the fold-out is open.
  const [open, setOpen] = useState(false);
  const queries = useQueryClient();
  const view = useQuery({ ...views.members(client, groupId, owner), enabled: open });
  useLoadError(view.error, setError);
  const members: MemberEntry[] | null = view.data?.members ?? null;
  const inviteUntil = view.data?.inviteUntil ?? '';
  /** Loads members and invite again and waits for them. */
  const reload = useCallback(
    () => queries.invalidateQueries({ queryKey: queryKeys.members(groupId, owner) }, { throwOnError: true }),
    [queries, groupId, owner],
  );

  // A new invite link of the page: its expiry is loaded with the members.
  useEffect(() => {
    if (invite) void reload().catch(() => undefined);
  }, [invite, reload]);

  const nameOf = (member: MemberEntry) => member.display_name ?? `${MEMBERS.noName} (${MEMBERS.since}${day(member.joined_at)})`;
  const others = (members ?? []).filter((member) => member.user_id !== user.id);

  const remove = (member: MemberEntry) =>
    void run(async () => {
      if (!window.confirm(MEMBERS.confirmRemove(nameOf(member)))) return;
      unwrap(await callProcedure(client, 'remove_group_member', { p_group: groupId, p_user: member.user_id }));
      action.setNotice(inviteUntil ? MEMBERS.removedInviteOpen : MEMBERS.removed);
      await reload();
    });

  const leave = () =>
    void run(async () => {
      // An owner with others still in the band is refused by the service, with what to do instead.
      const question = !owner ? MEMBERS.confirmLeave : others.length === 0 ? MEMBERS.confirmLeaveLast : null;
      if (question && !window.confirm(question)) return;
      unwrap(await callProcedure(client, 'leave_group', { p_group: groupId }));
      action.setNotice(MEMBERS.left);
      await onLeft();
    });

  const revoke = () =>
    void run(async () => {
      if (!window.confirm(MEMBERS.confirmRevoke)) return;
      unwrap(await callProcedure(client, 'revoke_group_invite', { p_group: groupId }));
      onInviteRevoked();
      action.setNotice(MEMBERS.revoked);
      await reload();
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
