// Command line: lyrafold-service [backup --to <folder> | restore --from <folder>] --data <folder> [--host 127.0.0.1] [--port 54321]
// [--database-url postgres://…] [--public-url https://…] [--web-origin https://…,…] [--signup everyone|invite|allowlist]
// [--signup-allow a@b,…] [--max-song-mb 250] [--max-take-mb 1024] [--band-quota-mb 0]
// [--confirm-email] [--signup-rate 30] [--sign-in-max-delay 30] [--print-keys] [--test-clock-delay <email>=<ms>]; every setting also as
// LYRAFOLD_<FLAG> in the environment (settings.ts). Prints one JSON line when ready (address,
// public key and the file holding the service-role key) and runs until it is signalled. Bad
// settings end it with exit status 2.
import { runBackupCommand, serveBackups } from './backup.js';
import path from 'node:path';
import { openDataFolder, SERVICE_ROLE_KEY_FILE } from './config.js';
import { DEFAULT_RULES } from './auth/throttle.js';
import { startService } from './service.js';
import { readSettings, SettingsError } from './settings.js';

async function main(): Promise<void> {
  const [command, ...commandArgs] = process.argv.slice(2);
  if (command === 'backup' || command === 'restore') return runBackupCommand(command, commandArgs, process.env);
  const settings = readSettings(process.argv.slice(2), process.env);

  if (settings.printKeys) {
    const { keys } = await openDataFolder(settings.dataDir);
    process.stdout.write(JSON.stringify({ anonKey: keys.anonKey, serviceRoleKey: keys.serviceRoleKey }) + '\n');
    return;
  }

  const service = await startService({
    dataDir: settings.dataDir,
    databaseUrl: settings.databaseUrl,
    host: settings.host,
    port: settings.port,
    publicUrl: settings.publicUrl,
    webOrigins: settings.webOrigins,
    auth: {
      confirmEmail: settings.confirmEmail, signup: settings.signup, signupAllow: settings.signupAllow,
      signupsPerHour: settings.signupRate, signInThrottle: { ...DEFAULT_RULES, maxDelayMs: settings.signInMaxDelay * 1000 },
    },
    storage: { maxSongMb: settings.maxSongMb, maxTakeMb: settings.maxTakeMb, bandQuotaMb: settings.bandQuotaMb },
    clockReplyDelay: settings.clockReplyDelay,
  });
  // The embedded database has one owner: backups of it go through this process.
  const stopBackups = settings.databaseUrl ? async () => undefined : await serveBackups(service.ctx.db, service.ctx.dataDir);
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    stopBackups().then(() => service.stop()).then(
      () => process.exit(0),
      (error: unknown) => {
        process.stderr.write(`stopping failed: ${String(error)}\n`);
        process.exit(1);
      },
    );
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  // The service-role key stays out of the ready line (which ends up in logs and is passed on by
  // scripts): the line names the owner-only file that holds it.
  process.stdout.write(JSON.stringify({
    url: service.url,
    anonKey: service.ctx.keys.anonKey,
    serviceRoleKeyFile: path.join(service.ctx.dataDir, SERVICE_ROLE_KEY_FILE),
  }) + '\n');
}

main().catch((error: unknown) => {
  process.stderr.write(`${error instanceof Error ? error.message : String(error)}\n`);
  process.exit(error instanceof SettingsError ? 2 : 1);
});
