// Shared by the entry script and the screens: which platform's conventions the page follows.

export type Os = 'mac' | 'win' | 'linux';

export function osFromUserAgent(userAgent: string): Os {
  return userAgent.includes('Windows') ? 'win' : 'mac';
}

/**
 * The query parameter "os" wins when it says "win" or "linux"; then the host's own word (the
 * Linux program says "linux"); anything else falls back to the agent.
 */
export function osFlag(query: URLSearchParams, userAgent: string, hostOs?: unknown): Os {
  const asked = query.get('os');
  if (asked === 'win' || asked === 'linux') return asked;
  if (hostOs === 'linux') return 'linux';
  return osFromUserAgent(userAgent);
}

/** Put after "Show in " on the buttons that open a file's folder. */
export function fileManagerName(os: Os): string {
  return os === 'win' ? 'Explorer' : os === 'linux' ? 'Files' : 'Finder';
}
