// The line of facts under a meeting's title: when, how long, where, who, which language.

import { Fragment } from 'preact';
import { dayAndTime, platformLabel } from '../../model/format';
import { lengthText } from '../../model/length';
import { attendeeTone, firstName, initials } from '../../model/transcript';
import type { MeetingPage as Page } from '../../model/types';

export function Facts({ page, clock }: { page: Page; clock: number }) {
  const named = page.attendees.filter((a) => a.name !== null);
  const items = [
    dayAndTime(page.startedAt, clock),
    lengthText(page.durationSeconds),
    page.platform === null ? null : platformLabel(page.platform),
    named.length === 0 ? null : (
      <span class="people">
        {named.map((a) => {
          const t = attendeeTone(page.transcript, a);
          return (
            <span key={a.email} class={t ? `avatar tone-${t}` : 'avatar'} title={a.email}>
              {initials(a.name!)}
            </span>
          );
        })}
        {named.map((a) => firstName(a.name!)).join(', ')}
      </span>
    ),
    page.transcript && page.transcript.language !== '' ? page.transcript.language : null,
  ].filter((item) => item !== null);
  return (
    <p class="facts">
      {items.map((item, i) => (
        <Fragment key={i}>
          {i > 0 && <span class="sep">·</span>}
          {item}
        </Fragment>
      ))}
    </p>
  );
}
