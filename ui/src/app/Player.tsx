// The meeting's player: the mixed audio leads and the screen video follows it on demand, or
// the video plays alone while there is no audio copy yet.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { mediaClock } from '../model/format';
import { playerLength, type KnownLength } from '../model/length';
import type { Tone } from '../model/transcript';
import { Close, Pause, Play } from './icons';

export interface Media {
  audio: string | null;
  video: string | null;
}

export interface Player {
  position: number;
  /** The leading element's duration, or the catalogued length where the element knows less. */
  duration: number;
  playing: boolean;
  seek: (ms: number) => void;
  toggle: () => void;
  videoShown: boolean;
  setVideoShown: (shown: boolean) => void;
  audioRef: (el: HTMLAudioElement | null) => void;
  videoRef: (el: HTMLVideoElement | null) => void;
  media: Media;
  videoOnly: boolean;
}

/** The most the video may stray from the audio before it is put back, in seconds. */
export const driftLimit = 0.25;

const haveMetadata = 1;

function whenMetadata(el: HTMLMediaElement, then: () => void): () => void {
  if (el.readyState >= haveMetadata) {
    then();
    return () => {};
  }
  el.addEventListener('loadedmetadata', then, { once: true });
  return () => el.removeEventListener('loadedmetadata', then);
}

function listen(el: HTMLMediaElement, handlers: Record<string, () => void>): () => void {
  for (const [name, handler] of Object.entries(handlers)) el.addEventListener(name, handler);
  return () => {
    for (const [name, handler] of Object.entries(handlers)) el.removeEventListener(name, handler);
  };
}

const playQuietly = (el: HTMLMediaElement) => void el.play().catch(() => {});

/**
 * `showPictures`: the video shows at once when its file has pictures that decode (a file whose
 * pictures were all lost keeps the box closed), until the user closes it.
 */
export function usePlayer(media: Media, known: KnownLength, showPictures = false): Player {
  const [audio, audioRef] = useState<HTMLAudioElement | null>(null);
  const [video, videoRef] = useState<HTMLVideoElement | null>(null);
  const [position, setPosition] = useState(0);
  const [mediaSeconds, setMediaSeconds] = useState<number | null>(null);
  const [playing, setPlaying] = useState(false);
  const [videoShown, setVideoShown] = useState(false);
  const handover = useRef<{ position: number; playing: boolean } | null>(null);
  const state = useRef({ position, playing });
  state.current = { position, playing };

  const videoOnly = media.audio === null && media.video !== null;
  const leading: HTMLMediaElement | null = videoOnly ? video : audio;

  // The audio copy appeared under a playing video: it takes over where the video is now.
  const wasVideoOnly = useRef(videoOnly);
  if (wasVideoOnly.current !== videoOnly) {
    if (wasVideoOnly.current && media.audio !== null) {
      handover.current = video
        ? { position: video.currentTime * 1000, playing: !video.paused }
        : { ...state.current };
    }
    wasVideoOnly.current = videoOnly;
  }

  useEffect(() => {
    if (!leading) return;
    const at = () => setPosition(leading.currentTime * 1000);
    const length = () => setMediaSeconds(leading.duration);
    length();
    return listen(leading, {
      timeupdate: at,
      seeking: at,
      durationchange: length,
      play: () => setPlaying(true),
      pause: () => setPlaying(false),
      ended: () => setPlaying(false),
    });
  }, [leading]);

  useEffect(() => {
    if (videoOnly || !audio || !video) return;
    const align = () => {
      if (Math.abs(video.currentTime - audio.currentTime) > driftLimit) {
        video.currentTime = audio.currentTime;
      }
    };
    const stopListening = listen(audio, {
      timeupdate: align,
      seeking: align,
      play: () => {
        align();
        playQuietly(video);
      },
      pause: () => video.pause(),
    });
    const stopWaiting = whenMetadata(video, () => {
      align();
      if (!audio.paused) playQuietly(video);
    });
    return () => {
      stopListening();
      stopWaiting();
    };
  }, [audio, video, videoOnly]);

  // Once per video address: closing the box afterwards is the user's choice.
  const pictured = useRef<string | null>(null);
  useEffect(() => {
    if (!showPictures || !video || media.video === null || pictured.current === media.video) return;
    const address = media.video;
    return whenMetadata(video, () => {
      pictured.current = address;
      if (video.videoWidth > 0) setVideoShown(true);
    });
  }, [showPictures, video, media.video]);

  useEffect(() => {
    if (!audio || !handover.current) return;
    return whenMetadata(audio, () => {
      const pending = handover.current;
      handover.current = null;
      if (!pending) return;
      audio.currentTime = pending.position / 1000;
      if (pending.playing) playQuietly(audio);
    });
  }, [audio, media.audio]);

  const seek = useCallback(
    (ms: number) => {
      if (handover.current) handover.current.position = ms;
      if (leading) {
        leading.currentTime = ms / 1000;
        // The video sets off with the audio: following on the audio's seeking event would start
        // its far longer seek a task or more later.
        if (leading !== video && video && video.readyState >= haveMetadata) video.currentTime = ms / 1000;
        setPosition(ms);
      }
    },
    [leading, video],
  );

  const toggle = useCallback(() => {
    if (!leading) return;
    if (leading.paused) playQuietly(leading);
    else leading.pause();
  }, [leading]);

  return {
    position,
    duration: playerLength(mediaSeconds, known),
    playing,
    seek,
    toggle,
    videoShown,
    setVideoShown,
    audioRef,
    videoRef,
    media,
    videoOnly,
  };
}

export interface Caption {
  name: string;
  tone: Tone;
  text: string;
}

interface BarProps {
  player: Player;
  caption: Caption | null;
  following: boolean;
  onFollow: () => void;
}

export function PlayerBar({ player, caption, following, onFollow }: BarProps) {
  const { media, videoShown, position, duration } = player;
  const end = Math.max(1, Math.round(duration));
  const played = duration > 0 ? Math.min(100, (position / duration) * 100) : 0;
  return (
    <div class="player">
      {media.audio !== null && <audio ref={player.audioRef} src={media.audio} preload="metadata" />}
      {media.video !== null && (
        <div class="video-box" hidden={!videoShown}>
          <video
            ref={player.videoRef}
            src={media.video}
            preload="metadata"
            playsInline
            muted={!player.videoOnly}
          />
          <button class="video-close" aria-label="Close video" onClick={() => player.setVideoShown(false)}>
            <Close />
          </button>
        </div>
      )}
      {media.video !== null && (
        <button
          class={videoShown ? 'video-toggle on' : 'video-toggle'}
          aria-label={videoShown ? 'Hide video' : 'Show video'}
          aria-pressed={videoShown}
          onClick={() => player.setVideoShown(!videoShown)}
        />
      )}
      <button class="play" aria-label={player.playing ? 'Pause' : 'Play'} onClick={player.toggle}>
        {player.playing ? <Pause /> : <Play />}
      </button>
      <span class="ptime">
        <b>{mediaClock(position)}</b>
        {` / ${mediaClock(duration)}`}
      </span>
      <div class="now-line">
        {caption && (
          <span class="caption">
            <b class={`tone-${caption.tone}`}>{caption.name}</b> {caption.text}
          </span>
        )}
        {!following && (
          <button class="btn xsmall" onClick={onFollow}>
            Show in transcript
          </button>
        )}
      </div>
      <input
        class="scrubber"
        type="range"
        aria-label="Position"
        min={0}
        max={end}
        step={250}
        value={Math.round(position)}
        style={{ '--played': `${played}%` }}
        onInput={(e) => player.seek(Number(e.currentTarget.value))}
      />
    </div>
  );
}
