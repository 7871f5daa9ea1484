// The Windows services the engine and the capture control call. On Windows
// these are the SDK's own. Elsewhere this header declares a small layer with
// the same names and shapes: posix.cc (events, waits, threads), com.cc (the
// COM runtime), scheduler.cc (the multimedia class scheduler), and exactly
// one audio backend behind backend.h (pulse/ in the module; the simulated
// one in test targets).
//
// What the engine relies on, whichever backend is below:
// - CoInitialize and CoUninitialize pair up per thread; their results are
//   not looked at.
// - CoCreateInstance(CLSID_MMDeviceEnumerator, null, CLSCTX_ALL,
//   IID_IMMDeviceEnumerator) gives an enumerator, or fails with null.
// - GetDefaultAudioEndpoint(eRender, eConsole) gives the default playback
//   endpoint as a new reference, or fails with null. An endpoint acquired on
//   one thread may be activated on another.
// - EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE) gives a collection of
//   every active playback endpoint, the default one among them; GetDevice(id)
//   the endpoint whose GetId is `id`, or E_NOTFOUND. IMMDevice::GetState
//   gives DEVICE_STATE_ACTIVE for an endpoint that is there.
// - IMMDevice::Activate(IID_IAudioClient, CLSCTX_ALL, null) gives a new audio
//   client of that endpoint, or fails.
// - GetMixFormat gives the endpoint's format as it is now, from
//   CoTaskMemAlloc, writable in place; the caller frees it. A float format
//   turned into 16-bit PCM at the same rate and channel count is accepted by
//   Initialize(SHARED, LOOPBACK, duration, 0, format, null), and so is the
//   mix format itself; other formats fail with AUDCLNT_E_UNSUPPORTED_FORMAT,
//   unless the flags add AUTOCONVERTPCM | SRC_DEFAULT_QUALITY: then any
//   16-bit PCM or 32-bit float format, at any rate and channel count, is
//   converted to. The duration is a request that a backend may round or
//   ignore.
// - Without LOOPBACK, Initialize(SHARED, ...) with the mix format makes a
//   render stream of the endpoint, whose GetService(IID_IAudioRenderClient)
//   takes what is played into it; GetCurrentPadding gives the frames queued
//   and not yet played. A backend whose loopback never stops delivering
//   (its idle endpoint gives silence) may refuse render streams.
// - GetBufferSize gives the frames granted; the engine polls every half
//   buffer, at most every 10 ms.
// - GetService(IID_IAudioCaptureClient) gives the capture client; Start makes
//   packets arrive; Stop waits for nothing, so it is safe at teardown.
// - GetNextPacketSize gives the frames of the next packet, 0 when none.
//   Elsewhere, at the start of a poll, it fails with E_TIMEOUT while the
//   server has not answered for a while: the stream is still there, and the
//   call succeeds again once the server answers.
//   GetBuffer hands out one packet (data valid until ReleaseBuffer with the
//   same frame count; flags: AUDCLNT_BUFFERFLAGS_SILENT means the bytes are
//   to be taken as zeros, AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY that frames
//   were lost before this packet; the device position, when asked for, is
//   the packet's first frame counted from the stream's start, lost frames
//   included, so a gap in positions tells how many were lost).
// - Failures are negative HRESULTs. An endpoint or server that is gone fails
//   the next call (AUDCLNT_E_DEVICE_INVALIDATED, AUDCLNT_E_SERVICE_NOT_RUNNING);
//   no call blocks for long, even on a hung server. Elsewhere a call that
//   needs a connection (the endpoint lookups, EnumAudioEndpoints, Activate)
//   fails with AUDCLNT_E_SERVICE_NOT_RUNNING where no server can be
//   reached, E_TIMEOUT where one is there but did not answer within the
//   backend's budget, and E_CONNECTION_REFUSED where one refuses a new
//   connection; a lookup fails with E_NOTFOUND only when the server answered
//   and has no such endpoint.
// - AvSetMmThreadCharacteristicsA gives a handle or null; the handle goes back
//   to AvRevertMmThreadCharacteristics on the same thread.
// - IMMDevice::GetId gives the endpoint's id, a string from CoTaskMemAlloc:
//   two endpoints are the same device when their ids are equal.
//   OpenPropertyStore(STGM_READ) gives its properties: GetValue of
//   PKEY_Device_FriendlyName is its name as a VT_LPWSTR, or VT_EMPTY; the
//   caller clears the value with PropVariantClear.
// - Elsewhere the samples of a channel mask need not come in the mask's
//   order: the property store then also holds kChannelSpeakersKey, a VT_BLOB
//   of one speaker bit (a DWORD, 0 for none) per channel, in sample order.
//   Windows has no such key (VT_EMPTY): its samples follow the mask.
// - RegisterEndpointNotificationCallback makes the backend call the client's
//   OnDefaultDeviceChanged(eRender, role, id) for every role, on a thread of
//   the backend's own, when the default playback endpoint changes; elsewhere
//   also once the backend has first reached the sound server (or reached it
//   again), whether or not the default changed, so callers compare ids; and
//   OnDeviceAdded or OnDeviceRemoved with the id of a playback endpoint that
//   came or went while the server was reached. No other method of the client
//   is called there. The client must stay valid until
//   UnregisterEndpointNotificationCallback has returned; no call of it
//   begins after that.
// - IMMDevice::Activate(IID_IAudioSessionManager2, CLSCTX_ALL, null) gives
//   the endpoint's session manager. GetSessionEnumerator lists the
//   endpoint's audio sessions as they are now. Each session's
//   IAudioSessionControl answers QueryInterface(IID_IAudioSessionControl2):
//   GetProcessId gives the process that plays it (AUDCLNT_S_NO_SINGLE_PROCESS,
//   a success, for a session of several), GetSessionInstanceIdentifier a
//   string no other session has, IsSystemSoundsSession S_OK for the system
//   sounds; GetState is AudioSessionStateActive while it plays. Strings come
//   from CoTaskMemAlloc. Elsewhere a session is one stream of one
//   application: its display name is the stream's name, and it also answers
//   QueryInterface(IID_IPropertyStore) with a store of
//   kSessionApplicationNameKey and kSessionBinaryKey (VT_LPWSTR, or VT_EMPTY
//   where the application did not say); the pid may then be of another
//   machine or pid namespace. Windows' sessions have no store.
// - RegisterSessionNotification makes the backend call the client's
//   OnSessionCreated, on a thread of its own, for each session created on
//   that endpoint; a session's RegisterAudioSessionNotification, the events'
//   OnStateChanged and OnSessionDisconnected of that session. Elsewhere
//   RegisterSessionNotification gives S_FALSE: its client is called, with a
//   null session, for any change of any stream of any endpoint (one that
//   starts, ends, pauses or moves) and once the backend has reached the
//   sound server (or reached it again), and sessions take no notification
//   clients of their own (E_NOTIMPL). A client stays valid until the
//   matching unregistration has returned; no call of it begins after that.
//   Notifications reach a client registered on a thread of the
//   multithreaded apartment (CoInitializeEx(null, COINIT_MULTITHREADED),
//   which elsewhere is CoInitialize).
// - OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) gives a handle
//   of a running process, or null; QueryFullProcessImageNameW(handle, 0,
//   buffer, &size) the path of its executable, `size` in characters without
//   the terminating zero. Elsewhere such a handle is not waitable.
// - ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK,
//   IID_IAudioClient, params, handler, &operation), params a VT_BLOB of
//   AUDIOCLIENT_ACTIVATION_PARAMS (process loopback, a target pid, include or
//   exclude its process tree), calls the handler's ActivateCompleted once,
//   on some thread, maybe before it returns; GetActivateResult then gives an
//   audio client of that process tree's audio (or of everything else's), on
//   whatever devices it plays. It has no mix format (E_NOTIMPL): Initialize
//   takes the caller's, 32-bit float at any rate and channel count (on
//   Windows 16-bit PCM too), with LOOPBACK (else
//   AUDCLNT_E_INVALID_STREAM_FLAG). While the tree plays nothing, packets
//   of silence come at the clock's pace. Where the platform has no such loopback the
//   activation or the completion fails (E_NOTIMPL, Wine's
//   HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)). GetExitCodeProcess on a handle
//   of OpenProcess gives STILL_ACTIVE while the process runs.
// - Events are auto-reset here: one set releases one waiter, and sets that
//   find the event already set merge. A wait on several handles reports the
//   first signalled one. A thread's handle is signalled once its routine has
//   returned, and may be closed at any time.
#pragma once

#ifdef _WIN32

// Same for MSVC and mingw-w64. The GUIDs declared at the bottom are the
// module's own objects, so no uuid/ksuser library has to supply them (mingw's
// ksuser and ksguid define the KSDATAFORMAT ones, in one object with others:
// link neither). With INITGUID the SDK headers would define them too.
#ifdef INITGUID
#error "platform.h must be included without INITGUID"
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <avrt.h>
#include <process.h>
// Where the SDK makes these names macros (ksmedia.h; __uuidof under MSVC),
// the plain names must still mean the module's objects.
#undef KSDATAFORMAT_SUBTYPE_PCM
#undef KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
// HRESULT_FROM_WIN32(ERROR_TIMEOUT) and (ERROR_CONNECTION_REFUSED), which
// not every SDK names.
#ifndef E_TIMEOUT
#define E_TIMEOUT ((HRESULT)0x800705B4)
#endif
// Windows 10 2004's process loopback, which older SDKs and mingw-w64 lack.
#if defined(__has_include) && __has_include(<audioclientactivationparams.h>)
#include <audioclientactivationparams.h>
#else
#define VELORA_DECLARE_ACTIVATION_PARAMS 1
#define VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK L"VAD\\Process_Loopback"
#endif
#ifndef E_CONNECTION_REFUSED
#define E_CONNECTION_REFUSED ((HRESULT)0x800704C9)
#endif

#else

#include <cstddef>
#include <cstdint>

#ifndef __stdcall
#define __stdcall
#endif
#define STDMETHODCALLTYPE

typedef int32_t HRESULT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT32;
typedef unsigned UINT;
typedef uint64_t UINT64;
typedef uint32_t ULONG;
typedef int BOOL;
typedef int64_t REFERENCE_TIME;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
// UTF-16, as on Windows.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

#define FALSE 0
#define TRUE 1
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_NOTFOUND ((HRESULT)0x80070490)
// HRESULT_FROM_WIN32(ERROR_TIMEOUT): a sound server that did not answer in time.
#define E_TIMEOUT ((HRESULT)0x800705B4)
// HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED): a sound server that is there
// but would not take the connection (at its limit of clients), as opposed
// to none at all (AUDCLNT_E_SERVICE_NOT_RUNNING).
#define E_CONNECTION_REFUSED ((HRESULT)0x800704C9)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define AUDCLNT_E_NOT_INITIALIZED ((HRESULT)0x88890001)
#define AUDCLNT_E_ALREADY_INITIALIZED ((HRESULT)0x88890002)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE ((HRESULT)0x88890003)
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004)
#define AUDCLNT_E_NOT_STOPPED ((HRESULT)0x88890005)
#define AUDCLNT_E_OUT_OF_ORDER ((HRESULT)0x88890007)
#define AUDCLNT_E_UNSUPPORTED_FORMAT ((HRESULT)0x88890008)
#define AUDCLNT_E_INVALID_STREAM_FLAG ((HRESULT)0x88890021)
#define E_ILLEGAL_METHOD_CALL ((HRESULT)0x8000000E)
#define AUDCLNT_E_INVALID_SIZE ((HRESULT)0x88890009)
#define AUDCLNT_E_SERVICE_NOT_RUNNING ((HRESULT)0x88890010)
#define AUDCLNT_S_BUFFER_EMPTY ((HRESULT)0x08890001)
#define AUDCLNT_S_NO_SINGLE_PROCESS ((HRESULT)0x0889000D)

#define CLSCTX_ALL 0x17
#define COINIT_MULTITHREADED 0x0
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define INFINITE 0xFFFFFFFFu
#define STILL_ACTIVE 259u
#define VELORA_DECLARE_ACTIVATION_PARAMS 1
#define VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK u"VAD\\Process_Loopback"
#define HRESULT_FILE_NOT_FOUND ((HRESULT)0x80070002)
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;
typedef const GUID* LPCGUID;
bool IsEqualGUID(const GUID& a, const GUID& b);

#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 3
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// Byte layout as on Windows: 18 and 40 bytes, no padding.
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  union {
    WORD wValidBitsPerSample;
    WORD wSamplesPerBlock;
    WORD wReserved;
  } Samples;
  DWORD dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)

#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define SPEAKER_FRONT_CENTER 0x4
#define SPEAKER_LOW_FREQUENCY 0x8
#define SPEAKER_BACK_LEFT 0x10
#define SPEAKER_BACK_RIGHT 0x20
#define SPEAKER_FRONT_LEFT_OF_CENTER 0x40
#define SPEAKER_FRONT_RIGHT_OF_CENTER 0x80
#define SPEAKER_BACK_CENTER 0x100
#define SPEAKER_SIDE_LEFT 0x200
#define SPEAKER_SIDE_RIGHT 0x400
#define SPEAKER_TOP_CENTER 0x800

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };
#define AUDCLNT_STREAMFLAGS_LOOPBACK 0x00020000
#define AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY 0x08000000
#define AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM 0x80000000
#define DEVICE_STATE_ACTIVE 0x00000001
#define AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY 0x1
#define AUDCLNT_BUFFERFLAGS_SILENT 0x2
#define AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR 0x4

#define STGM_READ 0x00000000
#define VT_LPWSTR 31
#define VT_BLOB 65

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
typedef const PROPERTYKEY& REFPROPERTYKEY;
struct BLOB {
  ULONG cbSize;
  BYTE* pBlobData;
};
// The two kinds of value the module reads.
struct PROPVARIANT {
  WORD vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LPWSTR pwszVal;
    BLOB blob;
  };
};
inline void PropVariantInit(PROPVARIANT* value) { *value = PROPVARIANT{}; }
// Frees what the value holds (CoTaskMemFree) and empties it.
HRESULT PropVariantClear(PROPVARIANT* value);

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

struct IPropertyStore : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
};

struct IMMDevice : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams,
                                             void** ppInterface) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* ppstrId) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetState(DWORD* pdwState) = 0;
};

struct IMMDeviceCollection : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* pcDevices) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(UINT nDevice, IMMDevice** ppDevice) = 0;
};

struct IMMNotificationClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                           LPCWSTR pwstrDefaultDeviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;
};

struct IMMDeviceEnumerator : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                                       IMMDeviceCollection** ppDevices) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* pClient) = 0;
};

struct IAudioClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                                               REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME hnsPeriodicity,
                                               const WAVEFORMATEX* pFormat, LPCGUID AudioSessionGuid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* pNumBufferFrames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* pNumPaddingFrames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** ppDeviceFormat) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) = 0;
};

struct IAudioCaptureClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                                              UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesRead) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* pNumFramesInNextPacket) = 0;
};

struct IAudioRenderClient : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 NumFramesRequested, BYTE** ppData) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesWritten, DWORD dwFlags) = 0;
};

enum AudioSessionState { AudioSessionStateInactive = 0, AudioSessionStateActive = 1, AudioSessionStateExpired = 2 };
enum AudioSessionDisconnectReason {
  DisconnectReasonDeviceRemoval = 0,
  DisconnectReasonServerShutdown = 1,
  DisconnectReasonFormatChanged = 2,
  DisconnectReasonSessionLogoff = 3,
  DisconnectReasonSessionDisconnected = 4,
  DisconnectReasonExclusiveModeOverride = 5
};

struct IAudioSessionEvents : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR NewDisplayName, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR NewIconPath, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float NewVolume, BOOL NewMute, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD ChannelCount, float NewChannelVolumeArray[],
                                                           DWORD ChangedChannel, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID NewGroupingParam, LPCGUID EventContext) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState NewState) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason DisconnectReason) = 0;
};

struct IAudioSessionControl : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* pRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* pRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* NewNotifications) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* NewNotifications) = 0;
};

struct IAudioSessionControl2 : IAudioSessionControl {
  virtual HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* pRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pRetVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() = 0;
};

struct IAudioSessionEnumerator : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(int* SessionCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSession(int SessionCount, IAudioSessionControl** Session) = 0;
};

struct IAudioSessionNotification : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* NewSession) = 0;
};

struct IAudioSessionManager2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** SessionEnum) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* SessionNotification) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* SessionNotification) = 0;
};

struct IActivateAudioInterfaceAsyncOperation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* activateResult, IUnknown** activatedInterface) = 0;
};
struct IActivateAudioInterfaceCompletionHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation* activateOperation) = 0;
};

// COM runtime (com.cc).
HRESULT CoInitialize(LPVOID pvReserved);
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv);
void* CoTaskMemAlloc(size_t cb);
void CoTaskMemFree(void* pv);

// Multimedia class scheduler (scheduler.cc).
HANDLE AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);
BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

// Kernel objects (posix.cc). Events and threads are waitable; a thread's
// handle is signalled once its start routine has returned.
HANDLE CreateEventA(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);
void Sleep(DWORD dwMilliseconds);
// Milliseconds on a clock that only moves on.
UINT64 GetTickCount64();
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, DWORD* lpdwSize);
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// The backend's (com.cc hands the request to it).
HRESULT ActivateAudioInterfaceAsync(LPCWSTR deviceInterfacePath, REFIID riid, PROPVARIANT* activationParams,
                                    IActivateAudioInterfaceCompletionHandler* completionHandler,
                                    IActivateAudioInterfaceAsyncOperation** activationOperation);
uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned(__stdcall* start_address)(void*), void* arglist,
                         unsigned initflag, unsigned* thrdaddr);

// Lets a test target watch the shared layer's calls, and fail the COM and
// scheduler ones and the activation's completion (which then comes when the
// target calls com.h's completeActivation, if ever), before they take
// effect. None is set in the module.
enum class PlatformCall {
  CoInitialize,
  CoUninitialize,
  CoCreateInstance,
  FreeTaskMemory,  // value: the pointer
  Scheduler,
  RevertScheduler,
  Sleep,              // value: milliseconds
  SetEvent,           // value: the handle
  ActivateCompleted,  // value: the operation
};
typedef HRESULT (*PlatformObserver)(PlatformCall call, uintptr_t value);
void setPlatformObserver(PlatformObserver observer);
// S_OK when no observer is set.
HRESULT observePlatformCall(PlatformCall call, uintptr_t value);

#endif

// Process loopback, as Windows 10 2004 declares it.
#ifdef VELORA_DECLARE_ACTIVATION_PARAMS
enum AUDIOCLIENT_ACTIVATION_TYPE {
  AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
  AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
};
enum PROCESS_LOOPBACK_MODE {
  PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
  PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
};
struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
  DWORD TargetProcessId;
  PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
};
struct AUDIOCLIENT_ACTIVATION_PARAMS {
  AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
  union {
    AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
  };
};
#endif

// Defined by the module itself with their SDK values, so that both
// toolchains agree (guids.cc).
extern "C" const GUID IID_IUnknown;
extern "C" const GUID CLSID_MMDeviceEnumerator;
extern "C" const GUID IID_IMMDeviceEnumerator;
extern "C" const GUID IID_IMMNotificationClient;
extern "C" const GUID IID_IAudioClient;
extern "C" const GUID IID_IAudioCaptureClient;
extern "C" const GUID IID_IAudioRenderClient;
extern "C" const GUID KSDATAFORMAT_SUBTYPE_PCM;
extern "C" const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
extern "C" const GUID IID_IPropertyStore;
extern "C" const GUID IID_IAudioSessionManager2;
extern "C" const GUID IID_IAudioSessionControl;
extern "C" const GUID IID_IAudioSessionControl2;
extern "C" const GUID IID_IAudioSessionEnumerator;
extern "C" const GUID IID_IAudioSessionNotification;
extern "C" const GUID IID_IAudioSessionEvents;
extern "C" const GUID IID_IActivateAudioInterfaceCompletionHandler;
extern "C" const GUID IID_IActivateAudioInterfaceAsyncOperation;
extern "C" const GUID IID_IAgileObject;
extern "C" const PROPERTYKEY PKEY_Device_FriendlyName;
// The module's own; see the contract above.
extern const PROPERTYKEY kChannelSpeakersKey;
extern const PROPERTYKEY kSessionApplicationNameKey;
extern const PROPERTYKEY kSessionBinaryKey;
