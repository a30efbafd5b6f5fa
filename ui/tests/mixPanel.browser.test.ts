import { describe, expect, it } from 'vitest';
import type { Rows } from '../service/contract';
import { USER } from './harness';
import { chart, chartLine, OTHER_ID, panelSuite, playerRow, SESSION_ID, sessionRow, type FakeEngine, type FakeService, type Panel } from './sessionPanels';

const suite = panelSuite();

const JOB_ID = '6e5d4c3b-2a19-4f8e-9d7c-6b5a4f3e2d1c';
const CHART = chart([
  chartLine('a', 1000, 3000, 'Hallo schöne Welt', ['P1', 'P2'], [
    { text: 'Hallo', startMs: 1000, endMs: 1500 },
    { text: 'schöne', startMs: 1500, endMs: 2200 },
    { text: 'Welt', startMs: 2200, endMs: 3000 },
  ]),
  chartLine('b', 4000, 5000, 'Nur für Ben', ['P2']),
]);
const MIX = {
  id: 'm1', group_id: 'g', session_id: SESSION_ID, title: 'Sommerlied', artist: 'Die Band', duration_ms: 180_000,
  wav_path: 'g/mix.wav', mp3_path: 'g/mix.mp3', created_at: '2026-12-12T20:00:00Z', credits: { a: ['Mia', 'Ben'] }, voices: null,
};
const TEXT_READY_COUNT = ' Player vorbereitet. Der Host plant den gemeinsamen Start mit 15 Sekunden Vorlauf.';


async function mixPanel(
  session: Rows['sessions'],
  options: { desktop?: boolean; confirm?: boolean; players?: Rows['session_players'][]; before?: (e: FakeEngine, s: FakeService) => void } = {},
) {
  const panel = await suite.open(
    { panel: 'mix', session, players: options.players ?? [playerRow(USER.id, 'P1', { finished: true }), playerRow(OTHER_ID, 'P2')], chart: CHART },
    {
      desktop: options.desktop,
      confirm: options.confirm,
      before: (engine, service) => {
        service.tables.mixes = [MIX];
        options.before?.(engine, service);
      },
    },
  );
  return panel;
}

const button = (p: Panel, name: string) => p.opened.page.getByRole('button', { name, exact: true });
const text = (p: Panel, t: string) => p.opened.page.getByText(t, { exact: true });
const startRequests = (p: Panel) => p.named('audio_start').map((c) => (c.args as { request: Record<string, unknown> }).request);

describe('mix settings while recording', () => {
  it('the host starts a partial mix after agreeing, with the chosen settings', async () => {
    const p = await mixPanel(sessionRow('recording'));
    await p.opened.page.getByRole('heading', { name: 'Euer Mix, euer Geschmack' }).waitFor();
    await text(p, 'Alle ausgewählten Takes werden mit dem Instrumental gemischt. Ein gestarteter Mix friert diese Auswahl ein.').waitFor();
    expect(await p.opened.page.getByLabel('Sound', { exact: true }).locator('option').allTextContents()).toEqual([
      'Klar · dezente Dynamik', 'Warm · kleiner Raum', 'Party · Chorus & Hall',
    ]);
    const strength = p.opened.page.getByRole('slider');
    expect(await strength.isDisabled()).toBe(true);
    await text(p, 'Stärke · 40 %').waitFor();
    await p.opened.page.getByLabel('Sound', { exact: true }).selectOption('warm');
    await p.opened.page.getByLabel('Tonhöhe korrigieren').check();
    await strength.fill('0.75');
    await text(p, 'Stärke · 75 %').waitFor();
    await p.opened.page.getByLabel('Originalstimme leise dazumischen').check();
    await button(p, 'Mix starten').click();
    await text(p, 'Der Mix ist in der Warteschlange.').waitFor();
    expect(p.named('rpc').map((c) => [c.name, c.args])).toEqual([
      ['start_mix', { p_session: SESSION_ID, p_autotune: true, p_strength: 0.75, p_preset: 'warm', p_guide: true, p_allow_partial: true }],
    ]);
    // Nothing is loaded while recording.
    expect(p.named('read')).toEqual([]);
  });

  it('sends nothing when the host declines a partial mix, and waits while audio runs', async () => {
    const p = await mixPanel(sessionRow('recording'), { confirm: false });
    await button(p, 'Mix starten').click();
    await p.opened.page.evaluate(() => (window as unknown as { store: { setState(s: object): void } }).store.setState({ audioBusy: true }));
    await expect.poll(() => button(p, 'Mix starten').isDisabled()).toBe(true);
    expect(p.named('rpc')).toEqual([]);
  });

  it('shows nothing to the other players', async () => {
    const p = await mixPanel(sessionRow('recording', { host_id: OTHER_ID }));
    await expect.poll(() => p.named('audio_devices').length).toBe(1);
    expect(await p.opened.page.locator('#root').innerHTML()).toBe('');
  });
});

describe('mix progress', () => {
  it.each([
    ['queued', { status: 'queued', progress: null, error_message: null }, 'Euer Song nimmt Form an', 'Entrauschen, Stimmen bearbeiten und mischen. Du kannst die App schließen und später zurückkommen.', '0 % · Warteschlange'],
    ['running', { status: 'running', progress: 42, error_message: null }, 'Euer Song nimmt Form an', 'Entrauschen, Stimmen bearbeiten und mischen. Du kannst die App schließen und später zurückkommen.', '42 % · Verarbeitung'],
    ['failed', { status: 'failed', progress: 80, error_message: 'Ein Take ist beschädigt.' }, 'Der Mix braucht einen neuen Versuch', 'Ein Take ist beschädigt.', '80 % · Verarbeitung'],
    // The worker names what failed by its code; the page words it.
    ['failed with a code', { status: 'failed', progress: 15, error_message: 'Verarbeitung fehlgeschlagen.', error_code: 'job.take_missing' }, 'Der Mix braucht einen neuen Versuch', 'Ein ausgewählter Take fehlt.', '15 % · Verarbeitung'],
  ])('%s', async (_, job, heading, line, progress) => {
    const p = await mixPanel(sessionRow('mixing', { mix_job_id: JOB_ID, host_id: OTHER_ID }), {
      before: (_e, service) => void (service.tables.jobs = [{ id: JOB_ID, ...job }]),
    });
    await p.opened.page.getByRole('heading', { name: heading }).waitFor();
    await text(p, line).waitFor();
    await text(p, progress).waitFor();
    expect(await p.opened.page.getByRole('progressbar', { name: 'Fortschritt eures Mixes' }).getAttribute('value')).toBe(String(job.progress ?? 0));
    expect(await button(p, 'Erneut versuchen').count()).toBe(0);
  });

  it('lets the host retry or call off a failed mix', async () => {
    const p = await mixPanel(sessionRow('mixing', { mix_job_id: JOB_ID }), {
      before: (_e, service) => void (service.tables.jobs = [{ id: JOB_ID, status: 'failed', progress: 80, error_message: null }]),
    });
    await button(p, 'Erneut versuchen').click();
    await expect.poll(() => p.named('retry_mix').length).toBe(1);
    await expect.poll(() => button(p, 'Mix absagen').isDisabled()).toBe(false);
    await button(p, 'Mix absagen').click();
    await expect.poll(() => p.named('retry_mix').length).toBe(2);
    expect(p.named('retry_mix').map((c) => c.args)).toEqual([{ p_session: SESSION_ID, p_cancel: false }, { p_session: SESSION_ID, p_cancel: true }]);
    await expect.poll(() => p.calls.filter((c) => c.name === 'jobs').length).toBeGreaterThanOrEqual(3);
  });
});

describe('reveal player', () => {
  it('says when the mix cannot be loaded and loads it again', async () => {
    const p = await mixPanel(sessionRow('done'), { before: (_e, service) => service.failReads.add('mixes') });
    await text(p, 'Der Mix konnte nicht geladen werden.').waitFor();
    p.service.failReads.clear();
    await button(p, 'Erneut laden').click();
    await p.opened.page.getByRole('heading', { name: 'Euer gemeinsamer Song' }).waitFor();
  });

  it('outside the desktop app points to it and sends no command', async () => {
    const p = await mixPanel(sessionRow('done'), { desktop: false });
    await text(p, 'Öffne diesen Mix in der Desktop-App, um ihn anzuhören oder herunterzuladen.').waitFor();
    await text(p, 'Dieser Mix ist automatisch in der Mix-Bibliothek eurer Band gespeichert.').waitFor();
    await text(p, 'Sommerlied · Die Band').waitFor();
    expect(await button(p, 'Player vorbereiten').count()).toBe(0);
    expect(suite.harness.nativeCalls).toEqual([]);
  });

  it('prepares, plays alone, then starts the shared reveal at the service moment, once per moment', async () => {
    const serviceAhead = 4000;
    const p = await mixPanel(sessionRow('done'), {
      before: (_e, service) => {
        service.rpc.server_clock = () => String(Date.now() + serviceAhead);
      },
    });
    await text(p, 'Bereit für euren großen Moment?').waitFor();
    await text(p, 'Lyrafold').waitFor();
    await text(p, '0' + TEXT_READY_COUNT).waitFor();
    expect(await button(p, 'Gemeinsamen Reveal starten').count()).toBe(0);
    await expect.poll(() => p.opened.page.getByLabel('Ausgabe', { exact: true }).inputValue()).toBe('Lautsprecher');

    await button(p, 'Player vorbereiten').click();
    await text(p, 'Player vorbereitet. Du kannst allein hören oder beim gemeinsamen Reveal dabei sein.').waitFor();
    expect(p.calls.filter((c) => c.kind !== 'read').map((c) => [c.name, c.args])).toEqual([
      ['audio_devices', {}],
      ['mixes/g/mix.wav', { expiresIn: 300 }],
      ['audio_prepare', { url: expect.stringContaining(`${suite.harness.origin}/storage/v1/object/sign/mixes/g/mix.wav?token=`), origin: suite.harness.origin }],
      ['set_reveal_ready', { p_session: SESSION_ID, p_ready: true }],
    ]);
    const mixId = '00000000-0000-4000-8000-000000000001';

    await button(p, 'Für mich abspielen').click();
    await expect.poll(() => startRequests(p).length).toBe(1);
    expect(startRequests(p)[0]).toEqual({
      mode: 'listen', source: mixId, guide: null, guideGain: 0, input: null, output: 'Lautsprecher', startMs: 0, endMs: 180_000,
      scheduled: false, latencyMs: 0, userId: USER.id, sessionId: SESSION_ID, lines: [],
    });
    expect(p.named('audio_stop').length).toBe(1);
    await button(p, 'Stoppen').click();
    await expect.poll(() => p.named('audio_stop').length).toBe(2);
    await expect.poll(async () => (await p.store()).audioBusy).toBe(false);

    // The service announces the moment 15 s ahead of its own clock.
    const revealAt = new Date(Date.now() + serviceAhead + 15_000).toISOString();
    await p.update({ session: { reveal_at: revealAt }, players: [playerRow(USER.id, 'P1', { reveal_ready: true }), playerRow(OTHER_ID, 'P2')] });
    await expect.poll(() => startRequests(p).length).toBe(2);
    const scheduled = startRequests(p)[1]!;
    expect(scheduled).toMatchObject({ mode: 'listen', source: mixId, scheduled: true });
    // The moment itself on the page's clock (the service's less its 4 s lead), not a delay.
    expect(scheduled).not.toHaveProperty('delayMs');
    expect(Math.abs((scheduled.startAtMs as number) - (Date.parse(revealAt) - serviceAhead))).toBeLessThan(1000);
    // Three clock samples, more (up to twelve) while none had a tight round trip.
    const firstSamples = p.named('server_clock').length;
    expect(firstSamples).toBeGreaterThanOrEqual(3);
    expect(firstSamples).toBeLessThanOrEqual(12);
    await text(p, '1' + TEXT_READY_COUNT).waitFor();

    p.engine.status = { ...p.engine.status, running: true, positionMs: -2500 };
    await text(p, 'Der Vorhang öffnet sich in …').waitFor();
    await p.opened.page.locator('.reveal-stage .stage-countdown').getByText('3', { exact: true }).waitFor();
    p.engine.status = { ...p.engine.status, positionMs: 1600 };
    await text(p, 'Mia + Ben').waitFor();
    await text(p, 'Eure Stimmen. Ein Song.').waitFor();
    expect(await p.opened.page.locator('.reveal-stage .word.active').allTextContents()).toEqual(['schöne ']);
    p.engine.status = { ...p.engine.status, positionMs: 4500 };
    await text(p, 'Instrumental · keine Stimme abgegeben').waitFor();

    // The same moment again (a reload of the row) plays nothing; a new one plays again.
    await p.update({ session: { reveal_at: revealAt, title: 'Neu geladen' } });
    await p.update({ session: { reveal_at: new Date(Date.now() + serviceAhead + 15_000).toISOString() } });
    await expect.poll(() => startRequests(p).length).toBe(3);
    const secondSamples = p.named('server_clock').length - firstSamples;
    expect(secondSamples).toBeGreaterThanOrEqual(3);
    expect(secondSamples).toBeLessThanOrEqual(12);
  });

  it('starts a reveal already under way at its past moment, and skips one that is over', async () => {
    const moment = Date.now() - 20_000;
    const p = await mixPanel(sessionRow('done', { reveal_at: new Date(moment).toISOString() }), {
      players: [playerRow(USER.id, 'P1', { reveal_ready: true })],
      before: (_e, service) => void (service.rpc.server_clock = () => Date.now()),
    });
    await button(p, 'Player vorbereiten').click();
    await expect.poll(() => startRequests(p).length).toBe(1);
    // The page and the service share one clock here: the moment comes back as it was set.
    expect(startRequests(p)[0]).toMatchObject({ scheduled: true });
    expect(Math.abs((startRequests(p)[0]!.startAtMs as number) - moment)).toBeLessThan(1000);

    await p.update({ session: { reveal_at: new Date(Date.now() - 200_000).toISOString() } });
    const firstSamples = p.named('server_clock').length;
    await expect.poll(() => p.named('server_clock').length).toBeGreaterThanOrEqual(firstSamples + 3);
    // The action has ended once the buttons are free again.
    await expect.poll(() => button(p, 'WAV herunterladen').isDisabled()).toBe(false);
    expect(startRequests(p)).toHaveLength(1);
  });

  it('the host schedules the reveal once the own player is prepared', async () => {
    const p = await mixPanel(sessionRow('done'));
    await button(p, 'Player vorbereiten').click();
    const schedule = button(p, 'Gemeinsamen Reveal starten');
    await schedule.waitFor();
    expect(await schedule.isDisabled()).toBe(true);
    await p.update({ players: [playerRow(USER.id, 'P1', { reveal_ready: true }), playerRow(OTHER_ID, 'P2', { reveal_ready: true })] });
    await expect.poll(() => schedule.isDisabled()).toBe(false);
    await text(p, '2' + TEXT_READY_COUNT).waitFor();
    await schedule.click();
    await expect.poll(() => p.named('schedule_reveal').map((c) => c.args)).toEqual([{ p_session: SESSION_ID }]);
  });

  it("the host's clock samples wait until its own schedule_reveal call has answered", async () => {
    // The moment reaches the page through its change feed while the call is still under way.
    const opened: { panel?: Panel } = {};
    let samplesDuringCall = -1;
    const p = await mixPanel(sessionRow('done'), {
      players: [playerRow(USER.id, 'P1', { reveal_ready: true })],
      before: (_e, service) => {
        service.rpc.server_clock = () => Date.now();
        service.rpc.schedule_reveal = async () => {
          await opened.panel!.update({ session: { reveal_at: new Date(Date.now() + 15_000).toISOString() } });
          // Time for a page that does not wait to take its samples now.
          await new Promise((resolve) => setTimeout(resolve, 300));
          samplesDuringCall = opened.panel!.named('server_clock').length;
          return null;
        };
      },
    });
    opened.panel = p;
    await button(p, 'Player vorbereiten').click();
    await button(p, 'Gemeinsamen Reveal starten').click();
    await expect.poll(() => startRequests(p).length).toBe(1);
    expect(samplesDuringCall).toBe(0);
    expect(p.named('server_clock').length).toBeGreaterThanOrEqual(3);
  });

  it('a spectator prepares without readiness and is never started by the shared reveal', async () => {
    const p = await mixPanel(sessionRow('done', { host_id: OTHER_ID }), {
      players: [playerRow(OTHER_ID, 'P1', { reveal_ready: true })],
      before: (_e, service) => void (service.rpc.server_clock = () => Date.now()),
    });
    await button(p, 'Player vorbereiten').click();
    await button(p, 'Für mich abspielen').waitFor();
    await p.update({ session: { reveal_at: new Date(Date.now() + 15_000).toISOString() } });
    await button(p, 'Für mich abspielen').click();
    await expect.poll(() => startRequests(p).length).toBe(1);
    expect(startRequests(p)[0]).toMatchObject({ scheduled: false });
    expect(p.named('set_reveal_ready')).toEqual([]);
    expect(p.named('server_clock')).toEqual([]);
  });

  it('saves WAV before preparing and reuses it for the player; MP3 prepares its own file', async () => {
    const p = await mixPanel(sessionRow('done'));
    await button(p, 'WAV herunterladen').click();
    await text(p, 'Gespeichert: /home/mia/Downloads/Lyrafold-Sommerlied-x.wav').waitFor();
    expect(await button(p, 'Player vorbereiten').count()).toBe(1);
    // A mix made before the singers' own files has none to offer.
    expect(await button(p, 'Stimmen einzeln herunterladen').count()).toBe(0);
    await button(p, 'Player vorbereiten').click();
    await button(p, 'Für mich abspielen').waitFor();
    await button(p, 'MP3 herunterladen').click();
    await text(p, 'Gespeichert: /home/mia/Downloads/Lyrafold-Sommerlied-x.mp3').waitFor();
    expect(p.calls.filter((c) => c.kind === 'sign').map((c) => c.name)).toEqual(['mixes/g/mix.wav', 'mixes/g/mix.mp3']);
    expect(p.named('audio_export').map((c) => c.args)).toEqual([
      { id: '00000000-0000-4000-8000-000000000001', extension: 'wav', title: 'Sommerlied' },
      { id: '00000000-0000-4000-8000-000000000002', extension: 'mp3', title: 'Sommerlied' },
    ]);

    await p.close();
    await expect.poll(() => p.named('audio_release').map((c) => c.args)).toEqual([
      { id: '00000000-0000-4000-8000-000000000001' },
      { id: '00000000-0000-4000-8000-000000000002' },
    ]);
  });

  it('saves each singer\'s voice as its own WAV named by the singer, also of one who left', async () => {
    const p = await mixPanel(sessionRow('done'), {
      before: (_e, service) => {
        service.tables.mixes = [{
          ...MIX,
          voices: [
            { user_id: USER.id, path: 'g/voice-mia.wav' },
            { user_id: OTHER_ID, path: 'g/voice-ben.wav' },
            { user_id: '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d', path: 'g/voice-gone.wav' },
            { user_id: USER.id },
          ],
        }];
      },
    });
    await text(p, 'Jede Stimme als eigene WAV-Datei, so wie sie im Mix klingt – vor der Lautheitsanpassung.').waitFor();
    await button(p, 'Stimmen einzeln herunterladen').click();
    await text(p, 'Gespeichert: ' + Array(3).fill('/home/mia/Downloads/Lyrafold-Sommerlied-x.wav').join(', ')).waitFor();
    expect(p.calls.filter((c) => c.kind === 'sign').map((c) => c.name)).toEqual([
      'mixes/g/voice-mia.wav', 'mixes/g/voice-ben.wav', 'mixes/g/voice-gone.wav',
    ]);
    expect(p.named('audio_export').map((c) => c.args)).toEqual([
      { id: '00000000-0000-4000-8000-000000000001', extension: 'wav', title: 'Mia - Sommerlied' },
      { id: '00000000-0000-4000-8000-000000000002', extension: 'wav', title: 'Ben - Sommerlied' },
      { id: '00000000-0000-4000-8000-000000000003', extension: 'wav', title: 'Stimme 3 - Sommerlied' },
    ]);
    // The mix itself is still the player's to prepare.
    await button(p, 'Player vorbereiten').click();
    await button(p, 'Für mich abspielen').waitFor();
  });

  it.each([
    ['a clock that cannot be read', () => 'bald', 'Serverzeit konnte nicht gemessen werden.'],
    ['a refused clock call', () => { throw new Error('Uhr verweigert'); }, 'Error: Uhr verweigert'],
  ])('shows %s and starts nothing', async (_, clock, shown) => {
    const p = await mixPanel(sessionRow('done'), {
      players: [playerRow(USER.id, 'P1', { reveal_ready: true })],
      before: (_e, service) => void (service.rpc.server_clock = clock),
    });
    await button(p, 'Player vorbereiten').click();
    await button(p, 'Für mich abspielen').waitFor();
    await p.update({ session: { reveal_at: new Date(Date.now() + 15_000).toISOString() } });
    await p.opened.page.getByRole('alert').getByText(shown).waitFor();
    expect(startRequests(p)).toEqual([]);
  });
});
