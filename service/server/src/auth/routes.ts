// Accounts and sign-in (`/auth/v1`), answering as a hosted project's auth service does.
import type { Area } from '../context.js';

export const authArea: Area = async (app) => {
  app.get('/auth/v1/health', async () => ({ version: 'lyrafold-local', name: 'GoTrue', description: 'Lyrafold local auth service' }));
};
