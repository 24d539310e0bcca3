// Entry script: the optional development stand-in, the platform flag, then the application.

import { render } from 'preact';
import { followDesktopClock } from './model/format';
import { osFlag } from './runtime';
import './style/app.css';

async function start(): Promise<void> {
  const query = new URLSearchParams(location.search);
  // Only the development server has the stand-in: the program's build leaves it out.
  if (import.meta.env.DEV && query.has('mock')) {
    const { installMock } = await import('./dev/mock');
    installMock(query);
  }
  const os = osFlag(query, navigator.userAgent, window.qovmark?.os);
  followDesktopClock(window.qovmark?.hour12);
  document.documentElement.setAttribute('data-os', os);
  const { App } = await import('./app/App');
  const root = document.getElementById('root');
  if (!root) throw new Error('Missing root element');
  render(
    <App os={os} browser={window.qovmark?.browser ?? null} tray={window.qovmark?.tray ?? true} />,
    root,
  );
}

void start();
