import { afterEach, describe, expect, it, vi } from 'vitest';
import { destroyWindow, invoke, isDesktop, onCloseRequested, startService } from './native';

type Call = (name: string, args: Record<string, unknown>) => unknown;

function installShell(call: Call) {
  const shell = {
    desktop: true,
    invoke: vi.fn(async (name: string, args: Record<string, unknown>) => call(name, args)),
    onCloseRequested: vi.fn(() => () => undefined),
    destroyWindow: vi.fn(),
  };
  vi.stubGlobal('window', { __LYRAFOLD__: Object.freeze(shell) });
  return shell;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('native bridge', () => {
  it('sends nothing outside the desktop program', async () => {
    vi.stubGlobal('window', {});
    expect(isDesktop()).toBe(false);
    await expect(invoke('runtime_info')).rejects.toBeTypeOf('string');
    expect(() => onCloseRequested(() => undefined)).toThrow();
    expect(() => destroyWindow()).toThrow();
  });

  it('passes name and arguments to the shell and resolves with its value', async () => {
    const shell = installShell((name) => (name === 'runtime_info' ? { platform: 'linux', version: '0.1.0' } : null));
    expect(isDesktop()).toBe(true);
    await expect(invoke('runtime_info')).resolves.toEqual({ platform: 'linux', version: '0.1.0' });
    await expect(invoke('audio_stop')).resolves.toBeNull();
    await invoke('audio_takes', { userId: 'u', sessionId: 's' });
    expect(shell.invoke.mock.calls).toEqual([
      ['runtime_info', {}],
      ['audio_stop', {}],
      ['audio_takes', { userId: 'u', sessionId: 's' }],
    ]);
  });

  it.each([
    ['a German failure text', 'Audio-Status nicht verfügbar.', 'Audio-Status nicht verfügbar.'],
    ['a bridge refusal', 'Command nope not found', 'Command nope not found'],
    ['an empty text', '', 'Die Verbindung zur Desktop-App ist unterbrochen.'],
    ['an error object of the transport', new Error('internal'), 'Die Verbindung zur Desktop-App ist unterbrochen.'],
  ])('rejects with a plain string for %s', async (_, failure, text) => {
    installShell(() => {
      throw failure;
    });
    await expect(invoke('audio_status')).rejects.toBe(text);
  });

  it('a shell without a call function counts as a lost connection', async () => {
    vi.stubGlobal('window', { __LYRAFOLD__: Object.freeze({ desktop: true }) });
    await expect(invoke('runtime_info')).rejects.toBe('Die Verbindung zur Desktop-App ist unterbrochen.');
  });

  it.each([
    ['the origin the program was started with', { defaultService: 'http://127.0.0.1:54321' }, 'http://127.0.0.1:54321'],
    ['no start argument', {}, null],
    ['an empty value', { defaultService: '' }, null],
    ['a value that is not text', { defaultService: 42 }, null],
  ])('reads the start service: %s', (_, extra, expected) => {
    vi.stubGlobal('window', { __LYRAFOLD__: Object.freeze({ desktop: true, ...extra }) });
    expect(startService()).toBe(expected);
  });

  it('has no start service outside the desktop program', () => {
    vi.stubGlobal('window', { __LYRAFOLD__: { defaultService: 'https://dienst.example' } });
    expect(startService()).toBeNull();
    vi.stubGlobal('window', undefined);
    expect(startService()).toBeNull();
  });

  it('passes close registration and window destruction to the shell', () => {
    const shell = installShell(() => null);
    const unsubscribe = vi.fn();
    shell.onCloseRequested.mockReturnValue(unsubscribe);
    const handler = () => undefined;
    expect(onCloseRequested(handler)).toBe(unsubscribe);
    expect(shell.onCloseRequested).toHaveBeenCalledWith(handler);
    destroyWindow();
    expect(shell.destroyWindow).toHaveBeenCalledTimes(1);
  });
});
