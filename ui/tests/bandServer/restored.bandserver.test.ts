// After backup, an empty server and restore: the member signs in with the same password and
// finds their band, their song rows and every object byte for byte. Run by
// scripts/band-server-test.sh after the member's phase.
import { describe, expect, it } from 'vitest';
import { bandApi, bandObjects, loadState, SONG_COLUMNS } from './member';

describe('the restored band server', () => {
  it('gives the member back everything, checksums included', async () => {
    const before = loadState();
    expect(Object.keys(before.checksums).length).toBeGreaterThanOrEqual(4);
    const { api } = await bandApi();
    const token = await api.signIn(before.email, before.password);
    expect(await api.rows(token, 'groups', 'select=id,name')).toEqual([before.band]);
    const songs = await api.rows<Record<string, unknown>>(token, 'songs', `select=${SONG_COLUMNS}`);
    expect(songs).toEqual(before.songs);
    expect(await bandObjects(api, token, songs)).toEqual(before.checksums);
  });
});
