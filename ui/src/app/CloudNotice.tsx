// The one-time sheet before recordings go to the transcription service.

import { useEffect, useRef } from 'preact/hooks';
import { computerName } from '../model/platform';
import type { Os } from '../runtime';
import { returnFocus, trapTab } from './hooks';
import { CloudUpload } from './icons';

interface Props {
  os: Os;
  onContinue: () => void;
}

export function CloudNotice({ os, onContinue }: Props) {
  const button = useRef<HTMLButtonElement>(null);
  const sheet = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const opener = document.activeElement;
    button.current?.focus();
    // A modal sheet: what lies under the veil cannot be reached or read meanwhile.
    const veil = sheet.current?.parentElement;
    const under = [...(veil?.parentElement?.children ?? [])].filter((e) => e !== veil) as HTMLElement[];
    for (const e of under) e.inert = true;
    return () => {
      for (const e of under) e.inert = false;
      returnFocus(opener);
    };
  }, []);
  return (
    <div class="veil">
      <div
        ref={sheet}
        class="sheet"
        role="dialog"
        aria-modal="true"
        aria-labelledby="cloud-notice-title"
        onKeyDown={(e) => sheet.current && trapTab(e, sheet.current)}
      >
        <div class="sheet-head">
          <span class="sheet-icon">
            <CloudUpload />
          </span>
          <div>
            <h2 id="cloud-notice-title">Meetings are now transcribed</h2>
            <p>New in this update</p>
          </div>
        </div>
        <p>
          After each call, Qovmark sends the audio through Qovmark's server to Deepgram, which
          writes the transcript. A later update adds summaries written by OpenAI.
        </p>
        <ul>
          <li>Neither Deepgram nor OpenAI trains on your audio or text.</li>
          <li>{`The video never leaves your ${computerName(os)}. Only the audio is sent.`}</li>
          <li>
            Each meeting shows <b>Don't process</b> before its upload starts.
          </li>
        </ul>
        <div class="sheet-actions">
          <button ref={button} class="btn primary" onClick={onContinue}>
            Continue
          </button>
        </div>
      </div>
    </div>
  );
}
