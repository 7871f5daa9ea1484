/// <reference types="node" />
import { Readable } from 'stream';

/**
 * Receives each captured packet. `err` is always null. `frameBytes` is bytes
 * per frame (channels × 2; 4 before any run has set the format). `pcm` is the
 * caller's own copy of one packet of interleaved 16-bit little-endian samples;
 * it may be empty: a poll that found nothing delivers one empty buffer.
 */
export type CaptureCallback = (this: typeof globalThis, err: null, frameBytes: number, pcm: Buffer) => void;

export interface Velora {
  /** The number given at construction (0 when none was). */
  value(): number;
  /** Sets the one function that receives packets, replacing any earlier one. */
  registerCapture(callback: CaptureCallback): void;
  /** Starts a run; blocks for set-up plus one poll. Always returns 200. */
  startCapture(): number;
  /** Stops the run; no call follows it. Always returns 200. */
  stopCapture(): number;
}

export interface VeloraConstructor {
  /** Acquires the current default playback device for later runs. */
  new (value?: number | string): Velora;
  (value?: number | string): Velora;
  readonly prototype: Velora;
}

export const Velora: VeloraConstructor;

/** Where the sample rate came from. */
export type RateSource = 'device' | 'option' | 'fallback';

/**
 * A speaker, by the names of WAVE_FORMAT_EXTENSIBLE's channel mask bits (see
 * `SPEAKERS`); BL and BR are PulseAudio's rear-left and rear-right.
 */
export type Speaker =
  | 'FL' | 'FR' | 'FC' | 'LFE' | 'BL' | 'BR' | 'FLC' | 'FRC' | 'BC' | 'SL' | 'SR'
  | 'TC' | 'TFL' | 'TFC' | 'TFR' | 'TBL' | 'TBC' | 'TBR';

/** The channel mask bit of each speaker; a WAV file lists its channels in the order of these bits. */
export const SPEAKERS: Readonly<Record<Speaker, number>>;

export interface DeviceFormat {
  sampleRate: number;
  /** The device's channels; null when it could not be asked. */
  channels: number | null;
  /** The layout's speakers as a mask (0 when a channel has none, or nothing is known). */
  channelMask: number;
  /** The speaker of each channel, in the order of the captured samples; null when not known. */
  layout: (Speaker | null)[] | null;
  /** Tells devices apart: the sink's name on Linux, the endpoint id on Windows. */
  id: string | null;
  /** The device's name for people, where the platform gives one. */
  name: string | null;
  source: RateSource;
  /** Why the fallback was used; null otherwise. */
  reason: string | null;
}

export interface FormatOptions {
  /** Use this rate and ask nothing. */
  sampleRate?: number;
  /** Rate to assume when the device cannot be asked (default 48000). */
  fallbackRate?: number;
  /** The longest wait for the device's answer, in ms (default 1000). */
  timeoutMs?: number;
}

export function defaultFormat(options?: FormatOptions): Promise<DeviceFormat>;
export function defaultFormatSync(options?: FormatOptions): DeviceFormat;

export interface CaptureFormat {
  channels: number;
  sampleRate: number;
  frameBytes: number;
  rateSource: RateSource;
  /** The speaker of each channel, in the order of the samples; null where one has none. */
  layout: (Speaker | null)[];
  /** The layout's speakers as a mask; 0 when a channel has none. */
  channelMask: number;
  /** The device captured from; null when it could not be asked. */
  device: { id: string | null; name: string | null } | null;
}

export interface DropInfo {
  /** Bytes of the packet just dropped. */
  bytes: number;
  /** Packets dropped so far by this stream. */
  packets: number;
  /** Bytes dropped so far by this stream. */
  totalBytes: number;
}

export interface CaptureStreamOptions {
  /** Bytes buffered before the stream counts as full (default 4 MiB). */
  highWaterMark?: number;
  /** What a full stream does with new packets: drop them (default) or keep buffering. */
  overflow?: 'drop' | 'buffer';
  /** A run that delivers nothing for this long, in ms, has ended on its own (default 1000). */
  watchdogMs?: number;
  /** The rate to report in `format`; asked of the device when absent. */
  sampleRate?: number;
  /** End the stream on SIGINT and SIGTERM (default true). */
  handleSignals?: boolean;
  /** Move to the new default playback device when it changes, announced by 'device' (default false). */
  followDefault?: boolean;
  /** Aborting it destroys the stream with an AbortError. */
  signal?: AbortSignal;
}

export interface CaptureStream extends Readable {
  /** Known from the first packet on; null before. */
  readonly format: CaptureFormat | null;
  readonly dropped: { packets: number; bytes: number };
  /** Moves to a new default device so far (followDefault). */
  readonly switches: number;
  /** True until the stream stops, ends with an error or is destroyed. */
  readonly running: boolean;
  /** Stops the capture; the stream ends once what it holds is read. */
  stop(): void;

  on(event: 'format', listener: (format: CaptureFormat) => void): this;
  on(event: 'device', listener: (format: CaptureFormat, previous: CaptureFormat) => void): this;
  on(event: 'drop', listener: (info: DropInfo) => void): this;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'format', listener: (format: CaptureFormat) => void): this;
  once(event: 'device', listener: (format: CaptureFormat, previous: CaptureFormat) => void): this;
  once(event: 'drop', listener: (info: DropInfo) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/** Starts a capture and returns it as a stream; throws when one already runs. */
export function createCaptureStream(options?: CaptureStreamOptions): CaptureStream;

/** `code` of the error a stream emits when its run ends on its own. */
export const ENDED_CODE: 'ERR_VELORA_CAPTURE_ENDED';
/** `code` of the error thrown when a capture stream already runs. */
export const BUSY_CODE: 'ERR_VELORA_BUSY';
