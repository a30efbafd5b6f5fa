// Command line: lyrafold-service --data <folder> [--port 54321] [--host 127.0.0.1]
// [--database-url postgres://…] [--confirm-email] [--print-keys] [--test-clock-delay <email>=<ms>]. Prints one JSON line when ready and runs until
// it is signalled.
import { parseArgs } from 'node:util';
import { openDataFolder } from './config.js';
import { startService } from './service.js';

async function main(): Promise<void> {
  const { values } = parseArgs({
    options: {
      data: { type: 'string' },
      port: { type: 'string', default: '54321' },
      host: { type: 'string', default: '127.0.0.1' },
      'database-url': { type: 'string' },
      'print-keys': { type: 'boolean', default: false },
      'confirm-email': { type: 'boolean', default: false },
      // Test setting: the service clock answers this account that many ms late.
      'test-clock-delay': { type: 'string' },
    },
    strict: true,
  });
  if (!values.data) throw new Error('--data <folder> is required');
  const port = Number(values.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`invalid --port: ${values.port}`);

  if (values['print-keys']) {
    const { keys } = await openDataFolder(values.data);
    process.stdout.write(JSON.stringify({ anonKey: keys.anonKey, serviceRoleKey: keys.serviceRoleKey }) + '\n');
    return;
  }

  const clockReplyDelay = values['test-clock-delay'] === undefined ? undefined : readClockDelay(values['test-clock-delay']);
  const service = await startService({
    dataDir: values.data, databaseUrl: values['database-url'], host: values.host, port, auth: { confirmEmail: values['confirm-email'] }, clockReplyDelay,
  });
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    service.stop().then(
      () => process.exit(0),
      (error: unknown) => {
        process.stderr.write(`stopping failed: ${String(error)}\n`);
        process.exit(1);
      },
    );
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
  const { keys } = service.ctx;
  process.stdout.write(JSON.stringify({ url: service.url, anonKey: keys.anonKey, serviceRoleKey: keys.serviceRoleKey }) + '\n');
}

function readClockDelay(value: string): { email: string; ms: number } {
  const match = /^(.+)=(\d+)$/.exec(value);
  if (!match) throw new Error(`invalid --test-clock-delay: ${value} (expected <email>=<ms>)`);
  return { email: match[1]!, ms: Number(match[2]) };
}

main().catch((error: unknown) => {
  process.stderr.write(`${error instanceof Error ? error.message : String(error)}\n`);
  process.exit(1);
});
