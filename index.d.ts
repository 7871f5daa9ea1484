/// <reference types="node" />
import { EventEmitter } from 'events';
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

/**
 * Its native file loads when `Velora` is first read. Where it cannot load
 * (Bun, Deno, an Electron without a rebuild), calling or constructing it
 * throws an `Error` with code `ERR_VELORA_NATIVE_MODULE` that says why.
 */
export const Velora: VeloraConstructor;

/** Where a format's sample rate came from. */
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

/** An active playback device, as `listDevices()` gives it. */
export interface Device {
  /** What `createCaptureStream({ device })` takes: the sink's name on Linux, the endpoint id on Windows. */
  id: string;
  /** The device's name for people. */
  name: string | null;
  sampleRate: number;
  channels: number;
  channelMask: number;
  layout: (Speaker | null)[];
  /** The default playback device. */
  isDefault: boolean;
}

export interface ListOptions {
  /** The longest wait for the devices' answer, in ms (default 1000). */
  timeoutMs?: number;
}

/** Every active playback device; rejects when the platform cannot be asked within `timeoutMs`. */
export function listDevices(options?: ListOptions): Promise<Device[]>;
/** As `listDevices()`, blocking for at most `timeoutMs`; throws instead of rejecting. */
export function listDevicesSync(options?: ListOptions): Device[];

/** One stream an application plays. */
export interface ApplicationStream {
  /** Tells streams apart: the sink input's index on Linux, the session's instance id on Windows. */
  id: string;
  /** The stream's name (PulseAudio's media.name; the session's display name on Windows), where it has one. */
  name: string | null;
  /** The `id` of the device it plays to, as `listDevices()` gives it. */
  device: string;
}

/** A process that plays now, as `listApplications()` gives it. */
export interface Application {
  pid: number;
  /** The application's name for people, where it gives one. */
  name: string | null;
  /** The file name of its executable ('firefox', 'Teams.exe'), where known. */
  binary: string | null;
  streams: ApplicationStream[];
}

/** Every process that plays now, one entry each; rejects as `listDevices()` does. */
export function listApplications(options?: ListOptions): Promise<Application[]>;
/** As `listApplications()`, blocking for at most `timeoutMs`; throws instead of rejecting. */
export function listApplicationsSync(options?: ListOptions): Application[];

/** What `watchPlayback()` last listed. */
export interface PlaybackListing {
  devices: Device[];
  applications: Application[];
}

/**
 * Events about what plays and about the playback devices, each against the
 * watcher's previous listing (the first one against nothing). It does not
 * keep the process alive, but while it lists (at most `timeoutMs`).
 */
export interface PlaybackWatcher extends EventEmitter {
  /** The last listing's; null until 'ready'. */
  readonly devices: Device[] | null;
  readonly applications: Application[] | null;
  /** No event follows. */
  close(): void;

  on(event: 'applicationStart' | 'applicationStop', listener: (application: Application) => void): this;
  on(event: 'deviceAdd' | 'deviceRemove', listener: (device: Device) => void): this;
  on(event: 'defaultDeviceChange', listener: (device: Device | null, previous: Device | null) => void): this;
  on(event: 'change' | 'ready', listener: (listing: PlaybackListing) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'applicationStart' | 'applicationStop', listener: (application: Application) => void): this;
  once(event: 'deviceAdd' | 'deviceRemove', listener: (device: Device) => void): this;
  once(event: 'defaultDeviceChange', listener: (device: Device | null, previous: Device | null) => void): this;
  once(event: 'change' | 'ready', listener: (listing: PlaybackListing) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/** Starts watching what plays and the playback devices. */
export function watchPlayback(options?: ListOptions): PlaybackWatcher;

export type SampleFormat = 's16' | 'f32';

export interface CaptureFormat {
  channels: number;
  sampleRate: number;
  /** Interleaved little-endian 16-bit integers, or 32-bit floats. */
  sampleFormat: SampleFormat;
  frameBytes: number;
  /** 'option' when the rate was asked for (and converted to), else the device's, or for an application 'default' (48000). */
  rateSource: 'device' | 'option' | 'default';
  /** The speaker of each channel, in the order of the samples; null where one has none. */
  layout: (Speaker | null)[];
  /** The layout's speakers as a mask; 0 when a channel has none. */
  channelMask: number;
  /** An application's stream: the process captured (or, with exclude, left out), and the name it was asked by. */
  application?: { pid: number; name: string | null; exclude: boolean };
  /** The device captured from, with its own format; for an application, its ids are null and the format is the one captured. */
  device: {
    id: string | null;
    name: string | null;
    sampleRate: number;
    channels: number;
    layout: (Speaker | null)[];
    channelMask: number;
  };
}

export interface DropInfo {
  /** 'overrun': lost before the stream (the script or the device fell behind); 'highWaterMark': the stream was full. */
  reason: 'overrun' | 'highWaterMark';
  /** Frames of this hole. */
  frames: number;
  /** Bytes of this hole. */
  bytes: number;
  /** The run's position of the first frame lost. */
  position: number;
  /** Frames the stream had delivered before the hole. */
  delivered: number;
  /** Holes so far. */
  packets: number;
  /** Bytes lost so far. */
  totalBytes: number;
  /** Frames lost so far. */
  totalFrames: number;
}

/** A chunk of a stream in object mode. */
export interface TimedChunk {
  pcm: Buffer;
  frames: number;
  /** The first frame's place in its run, lost frames included. */
  position: number;
  /** When the first frame was captured, on the clock of `process.hrtime.bigint()`; 0n when not known. */
  time: bigint;
  /** With padChunks: how many of `frames`, at the end, are silence filled in. */
  padding?: number;
}

export type LatencyHint = 'interactive' | 'balanced' | 'playback' | number;

export interface CaptureStreamOptions {
  /** The device's id from `listDevices()`; the default playback device when absent. */
  device?: string;
  /** Deliver this rate, converted (1000 to 384000); the device's when absent. */
  sampleRate?: number;
  /** Deliver this many channels, mixed (1 to 32); the device's when absent. */
  channels?: number;
  /** 's16' (default) or 'f32'. */
  sampleFormat?: SampleFormat;
  /** Every chunk exactly this many frames, but the last of a run and one before a hole. */
  framesPerChunk?: number;
  /** With framesPerChunk: a chunk cut short is filled with silence to framesPerChunk frames (default false). */
  padChunks?: boolean;
  /** Chunks are `TimedChunk` objects instead of Buffers. */
  objectMode?: boolean;
  /** Bytes buffered before the stream counts as full (default 4 MiB). */
  highWaterMark?: number;
  /** What a full stream does with new chunks: drop them (default) or keep buffering. */
  overflow?: 'drop' | 'buffer';
  /**
   * How often the capture hands over what it captured: 'interactive' (default, every 10 ms), 'balanced' (20 ms),
   * 'playback' (50 ms), or a whole number of ms from 10 to 100. Longer: fewer, larger chunks, later, for less CPU.
   * A hint: on Linux a poll holds at most 512 KiB of audio, so the largest formats poll sooner.
   */
  latencyHint?: LatencyHint;
  /** A run whose capture shows no sign of life for this long, in ms, has ended (100 or more, and at least three polls; default 1000). */
  watchdogMs?: number;
  /** End the stream on SIGINT and SIGTERM (default false: signals are the program's). */
  handleSignals?: boolean;
  /** Move to the new default playback device when it changes, announced by 'device' (default false). */
  followDefault?: boolean;
  /** Aborting it destroys the stream with an AbortError. */
  signal?: AbortSignal;
  /**
   * Capture only this process (a pid, or the name or binary of one that plays now) and its child processes,
   * on whatever device they play; 48000 Hz stereo unless sampleRate and channels say otherwise. Not with device or
   * followDefault.
   */
  application?: number | string;
  /** With application: everything but that process tree (default false). */
  exclude?: boolean;
  /** With application: 'end' (default) ends the stream with APP_ENDED_CODE when the process ends; 'wait', for a
   * name, waits for a process of that name to play again, announced by 'application'. */
  onApplicationEnd?: 'end' | 'wait';
}

/**
 * A stream's async iterator: Readable's own as the installed @types/node
 * declares it (disposable in newer ones), so that a stream stays a Readable
 * there, but yielding the stream's chunks.
 */
export interface ChunkIterator<Chunk>
  extends AsyncIterator<Chunk>,
    Omit<ReturnType<Readable[typeof Symbol.asyncIterator]>, keyof AsyncIterator<Chunk> | typeof Symbol.asyncIterator> {
  [Symbol.asyncIterator](): ChunkIterator<Chunk>;
}

export interface CaptureStream<Chunk = Buffer> extends Readable {
  /** Known from the run's start on; null before. */
  readonly format: CaptureFormat | null;
  readonly dropped: { packets: number; bytes: number; frames: number };
  /** Frames delivered so far. */
  readonly delivered: number;
  /** Moves to a new default device so far (followDefault). */
  readonly switches: number;
  /** True until the stream stops, ends with an error or is destroyed. */
  readonly running: boolean;
  /** Stops the capture; the stream ends once what it holds is read. */
  stop(): void;

  on(event: 'format', listener: (format: CaptureFormat) => void): this;
  on(event: 'device', listener: (format: CaptureFormat, previous: CaptureFormat) => void): this;
  on(event: 'application', listener: (format: CaptureFormat, previous: CaptureFormat) => void): this;
  on(event: 'drop', listener: (info: DropInfo) => void): this;
  on(event: 'data', listener: (chunk: Chunk) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'format', listener: (format: CaptureFormat) => void): this;
  once(event: 'device', listener: (format: CaptureFormat, previous: CaptureFormat) => void): this;
  once(event: 'application', listener: (format: CaptureFormat, previous: CaptureFormat) => void): this;
  once(event: 'drop', listener: (info: DropInfo) => void): this;
  once(event: 'data', listener: (chunk: Chunk) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  [Symbol.asyncIterator](): ChunkIterator<Chunk>;
}

/** Starts a capture and returns it as a stream. */
export function createCaptureStream(options: CaptureStreamOptions & { objectMode: true }): CaptureStream<TimedChunk>;
export function createCaptureStream(options?: CaptureStreamOptions): CaptureStream<Buffer>;

/** `code` of the error a stream emits when its run ends on its own. */
export const ENDED_CODE: 'ERR_VELORA_CAPTURE_ENDED';
/** `code` of the error a stream emits when the device it asks for is not there. */
export const NOT_FOUND_CODE: 'ERR_VELORA_DEVICE_NOT_FOUND';
/** `code` of the error a stream emits when its device goes away mid-run. */
export const GONE_CODE: 'ERR_VELORA_DEVICE_GONE';
/** `code` of the error `listDevices()` gives when the devices cannot be asked (no sound server, or no answer in time). */
export const QUERY_CODE: 'ERR_VELORA_DEVICE_QUERY';
/** `code` of the error a stream emits when the sound server takes no more clients. */
export const SERVER_FULL_CODE: 'ERR_VELORA_SERVER_FULL';
/** No longer thrown: streams run side by side. */
export const BUSY_CODE: 'ERR_VELORA_BUSY';
/** `code` of the error an application's stream gives when no process of that pid runs, or none of that name plays. */
export const APP_NOT_FOUND_CODE: 'ERR_VELORA_APP_NOT_FOUND';
/** `code` of the error an application's stream ends with when its process ends. */
export const APP_ENDED_CODE: 'ERR_VELORA_APP_ENDED';
/** `code` of the error a stream gives where one application cannot be captured (Windows before 10 2004, Wine). */
export const UNSUPPORTED_CODE: 'ERR_VELORA_UNSUPPORTED';
