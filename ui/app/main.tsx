import { createRoot } from 'react-dom/client';
import './look.css';
import { RecoveryBoundary } from './RecoveryBoundary';
import { Shell } from './Shell';
import { useAppStore } from './store';

createRoot(document.getElementById('root')!).render(
  <RecoveryBoundary>
    <Shell store={useAppStore} />
  </RecoveryBoundary>,
);
