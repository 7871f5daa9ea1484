// A scripted audio backend for tests: the endpoints, their mix formats,
// buffers and the packets of each poll come from a Script, and every call
// the engine makes is recorded. Built into test targets only.
//
// Capture-client model: each capture client serves its endpoint's scripted
// polls in order, from the first. A size query returns the frames of the
// current packet, or 0 once the current poll has none left, which also moves
// on to the next poll. A failed GetBuffer keeps its packet for the next
// query; a failed ReleaseBuffer still releases it, so no packet is handed out
// twice. Once the polls have run out every poll is empty, or fails with
// whenExhausted. An endpoint with idleFrames gives nothing in an empty poll
// unless a render stream of it is started: then the poll gives that many
// silent frames, as an endpoint whose clock runs only while something plays.
// An endpoint with onlyMixFormat refuses to initialise any format but its
// mix format, unless asked to convert.
//
// An application's capture (process loopback): each scripted Application
// answers the activation of its pid in its mode with a client of its own
// polls, in the format the caller initialised, as endpoints' clients serve
// theirs. It has no mix format (E_NOTIMPL) and takes only LOOPBACK in shared
// mode (AUDCLNT_E_INVALID_STREAM_FLAG otherwise, as on Windows); an
// activation of an unscripted pid or mode fails with E_INVALIDARG.
//
// The shared layer's calls (COM runtime, scheduler, Sleep, SetEvent, the
// activation's completion) reach the trace through the platform observer,
// which reset() installs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace sim {

enum class Call {
  CoInitialize,
  CoUninitialize,
  CoCreateInstance,
  GetDefaultAudioEndpoint,  // the backend's entry
  Activate,
  GetMixFormat,
  Initialize,
  GetBufferSize,
  GetService,
  Scheduler,  // AvSetMmThreadCharacteristicsA; a failure makes it return null
  RevertScheduler,
  Start,
  Stop,
  SizeAtTop,        // GetNextPacketSize at the start of a poll
  SizeAfterPacket,  // GetNextPacketSize after a released packet
  GetBuffer,
  ReleaseBuffer,
  FreeFormat,  // CoTaskMemFree of the mix format handed out
  Sleep,
  SetEvent,
  ProcessLoopback,    // the backend's entry of an activation; value: the pid
  ActivateCompleted,  // a failure: the completion never comes
};

struct Packet {
  UINT32 frames = 0;
  DWORD flags = 0;
  // Empty: a pattern unique to each byte's position in the stream, sized by
  // the block align the stream was initialised with.
  std::vector<uint8_t> bytes;
  // Frames the endpoint lost before this packet: its device position moves
  // on by that much (give it the DATA_DISCONTINUITY flag too).
  UINT32 lostBefore = 0;
};
using Poll = std::vector<Packet>;

// Makes the n-th call (from 1) of `call` fail with `hr`.
struct Failure {
  Call call;
  unsigned nth;
  HRESULT hr;
};

// One playback endpoint.
struct Endpoint {
  std::string endpointId = "sim-endpoint";
  std::string endpointName = "Simulated Output";  // empty: no name property
  std::vector<DWORD> speakers;                    // the channel order property; empty: none
  std::vector<uint8_t> mixFormat;                 // the bytes GetMixFormat hands out
  bool nullMixFormat = false;                     // GetMixFormat succeeds with null
  UINT32 bufferFrames = 480;
  std::vector<Poll> polls;
  HRESULT whenExhausted = S_OK;
  bool onlyMixFormat = false;
  UINT32 idleFrames = 0;
  // Taken away (removeEndpoint): no longer listed or found.
  bool gone = false;
};

// A process tree's audio, as a process-loopback activation gives it. Of
// its Endpoint only the buffer, the polls and whenExhausted count.
struct Application {
  DWORD processId = 0;
  bool exclude = false;  // the client of everything but that tree
  // Initialize refuses every format, with conversion or not.
  bool refusesFormats = false;
  Endpoint audio;
};

// The default endpoint, and the rest of the machine.
struct Script : Endpoint {
  bool endpoint = true;          // GetDefaultAudioEndpoint gives null otherwise
  unsigned activateDelayMs = 0;  // a slow set-up, to widen the start-up window
  unsigned stopDelayMs = 0;      // a slow teardown: the thread's end comes later
  // An activation's completion comes this long after it was asked for, on
  // a thread of the backend's own; 0: before ActivateAudioInterfaceAsync
  // returns. A failure of ActivateCompleted holds it back for good.
  unsigned completionDelayMs = 0;
  std::vector<Failure> failures;
  // Playback endpoints besides the default one.
  std::vector<Endpoint> others;
  std::vector<Application> applications;
};

struct TraceEntry {
  Call call;
  HRESULT hr;      // what the call returned (Scheduler: E_FAIL for null)
  uint64_t value;  // frames, milliseconds or handle, by call
};

// A packet GetBuffer handed out, as it was in the buffer.
struct Handout {
  UINT32 frames;
  DWORD flags;
  std::vector<uint8_t> bytes;
};

struct Record {
  std::vector<TraceEntry> trace;
  std::vector<Handout> handouts;
  // Calls that break the client contract (release without get, wrong
  // frame count, over-release, ...); empty when the engine behaved.
  std::vector<std::string> protocolErrors;

  GUID activateIid{};
  DWORD activateClsctx = 0;
  bool activateParamsNull = true;
  // Every process-loopback activation the backend was handed, in order,
  // and the completions that came after ActivateAudioInterfaceAsync had
  // returned.
  std::vector<AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS> loopbackActivations;
  unsigned lateCompletions = 0;
  std::vector<uint8_t> initFormat;  // 18 + cbSize bytes, as passed
  int shareMode = -1;
  DWORD streamFlags = 0;
  // The flags of every Initialize, in order.
  std::vector<DWORD> initFlags;
  // Render streams started, and frames of silence rendered into them.
  unsigned renderStarts = 0;
  uint64_t renderedFrames = 0;
  REFERENCE_TIME bufferDuration = -1;
  REFERENCE_TIME periodicity = -1;
  bool sessionGuidNull = false;
  GUID serviceIid{};

  // References still held on the backend's objects.
  int deviceRefs = 0;
  int audioClientRefs = 0;
  int captureClientRefs = 0;
  int renderClientRefs = 0;
  bool formatHandedOut = false;

  unsigned count(Call call) const;
  std::vector<uint64_t> values(Call call) const;
};

// Starts over with `script` and installs the platform observer. No engine
// thread may be running and no earlier object may still be in use.
void reset(const Script& script);
// Takes the endpoint away or gives it back, for later constructions.
void setEndpoint(bool present);
// Forgets what was recorded so far; the script and its position stay.
void clearRecord();
Record record();
// True once the latest capture client has served every scripted poll and
// then `extraPolls` more.
bool waitExhausted(unsigned extraPolls, unsigned timeoutMs);
// Waits until every delayed completion has come.
void finishCompletions();
// Calls OnDefaultDeviceChanged(eRender, role, id) of every registered
// notification client for each role, on the caller's thread.
void announceDefault(const std::string& id);
unsigned notificationClients();
// Another playback endpoint, or one taken away, and OnDeviceAdded or
// OnDeviceRemoved of every registered notification client, on the caller's
// thread; announceDevice tells without changing anything.
void addEndpoint(const Endpoint& endpoint);
void removeEndpoint(const std::string& id);
void announceDevice(const std::string& id, bool added);
// Called on every SetEvent, on the caller's thread, before the event is set.
void setEventObserver(void (*observer)(HANDLE));

// The byte the generated pattern puts at `offset` of the stream.
uint8_t patternByte(uint64_t offset);

// Mix formats.
std::vector<uint8_t> waveFormat(WORD tag, WORD channels, DWORD rate, WORD bits, WORD blockAlign);
std::vector<uint8_t> extensibleFormat(WORD channels, DWORD rate, WORD bits, WORD validBits, DWORD mask,
                                      const GUID& subFormat);

}  // namespace sim
