import { afterEach, describe, expect, it, vi } from 'vitest';
import { destroyWindow, invoke, isDesktop, onCloseRequested, startService } from './native';

function installShell(reply: (name: string, body: string) => Response | Promise<Response>) {
  const fetchMock = vi.fn(async (url: string, init: RequestInit) => reply(url.slice('ipc://localhost/'.length), String(init.body)));
  vi.stubGlobal('fetch', fetchMock);
  const shell = {
    desktop: true,
    bridge: 'ipc://localhost/',
    onCloseRequested: vi.fn(() => () => undefined),
    destroyWindow: vi.fn(),
  };
  vi.stubGlobal('window', { __LYRAFOLD__: Object.freeze(shell) });
  return { fetchMock, shell };
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('native bridge', () => {
  it('sends nothing outside the desktop program', async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    vi.stubGlobal('window', {});
    expect(isDesktop()).toBe(false);
    await expect(invoke('runtime_info')).rejects.toBeTypeOf('string');
    expect(() => onCloseRequested(() => undefined)).toThrow();
    expect(() => destroyWindow()).toThrow();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('posts the arguments as text and resolves with the JSON result', async () => {
    const { fetchMock } = installShell(() => json({ platform: 'linux', version: '0.1.0' }));
    expect(isDesktop()).toBe(true);
    await expect(invoke('runtime_info')).resolves.toEqual({ platform: 'linux', version: '0.1.0' });
    await invoke('audio_takes', { userId: 'u', sessionId: 's' });
    expect(fetchMock.mock.calls[0]).toEqual([
      'ipc://localhost/runtime_info',
      { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{}' },
    ]);
    expect(fetchMock.mock.calls[1]![1].body).toBe('{"userId":"u","sessionId":"s"}');
  });

  it('resolves null results and byte replies', async () => {
    installShell((name) =>
      name === 'audio_read_take'
        ? new Response(new Uint8Array([82, 73, 70, 70]), { headers: { 'Content-Type': 'application/octet-stream' } })
        : json(null),
    );
    await expect(invoke('audio_stop')).resolves.toBeNull();
    const bytes = await invoke<ArrayBuffer>('audio_read_take', { id: 't', userId: 'u' });
    expect(bytes).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(bytes)]).toEqual([82, 73, 70, 70]);
  });

  it.each([
    ['a German failure text', () => json('Audio-Status nicht verfügbar.', 400), 'Audio-Status nicht verfügbar.'],
    ['a bridge refusal', () => json('Command nope not found', 404), 'Command nope not found'],
    ['a failure that is not JSON', () => new Response('kaputt', { status: 500 }), 'kaputt'],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), 'Die Verbindung zur Desktop-App ist unterbrochen.'],
    ['a success that is not JSON', () => new Response('{', { status: 200 }), 'Die Verbindung zur Desktop-App ist unterbrochen.'],
  ])('rejects with a plain string for %s', async (_, reply, text) => {
    installShell(reply);
    const result = invoke('audio_status');
    await expect(result).rejects.toBe(text);
  });

  it('prefers the shell’s own call path where it has one', async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    const calls: unknown[] = [];
    const shellInvoke = vi.fn(async (name: string, args: unknown) => {
      calls.push([name, args]);
      if (name === 'audio_status') throw 'Audio-Status nicht verfügbar.';
      if (name === 'broken') throw new Error('internal');
      return { platform: 'linux' };
    });
    vi.stubGlobal('window', { __LYRAFOLD__: { desktop: true, bridge: 'ipc://localhost/', invoke: shellInvoke } });
    await expect(invoke('runtime_info')).resolves.toEqual({ platform: 'linux' });
    await expect(invoke('audio_status')).rejects.toBe('Audio-Status nicht verfügbar.');
    await expect(invoke('broken')).rejects.toBe('Die Verbindung zur Desktop-App ist unterbrochen.');
    expect(calls[0]).toEqual(['runtime_info', {}]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    ['the origin the program was started with', { defaultService: 'http://127.0.0.1:54321' }, 'http://127.0.0.1:54321'],
    ['no start argument', {}, null],
    ['an empty value', { defaultService: '' }, null],
    ['a value that is not text', { defaultService: 42 }, null],
  ])('reads the start service: %s', (_, extra, expected) => {
    vi.stubGlobal('window', { __LYRAFOLD__: Object.freeze({ desktop: true, bridge: 'ipc://localhost/', ...extra }) });
    expect(startService()).toBe(expected);
  });

  it('has no start service outside the desktop program', () => {
    vi.stubGlobal('window', { __LYRAFOLD__: { defaultService: 'https://dienst.example' } });
    expect(startService()).toBeNull();
    vi.stubGlobal('window', undefined);
    expect(startService()).toBeNull();
  });

  it('passes close registration and window destruction to the shell', () => {
    const { shell } = installShell(() => json(null));
    const unsubscribe = vi.fn();
    shell.onCloseRequested.mockReturnValue(unsubscribe);
    const handler = () => undefined;
    expect(onCloseRequested(handler)).toBe(unsubscribe);
    expect(shell.onCloseRequested).toHaveBeenCalledWith(handler);
    destroyWindow();
    expect(shell.destroyWindow).toHaveBeenCalledTimes(1);
  });
});
