// What the backend's two audio clients (an endpoint's, an application's)
// share: the capture client that hands their packets out, and the rest of
// a sleep the connection could not fill.
#pragma once

#include <time.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "connection.h"
#include "engine/com_object.h"
#include "platform/platform.h"

namespace velora_pulse {

// Holds its audio client, which gives nextPacketSize, getBuffer and
// releaseBuffer.
template <class Client>
class CaptureSide final : public ComObject<IAudioCaptureClient> {
 public:
  explicit CaptureSide(Client* client) : ComObject(IID_IAudioCaptureClient), client_(client) { client_->AddRef(); }
  HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead, DWORD* pdwFlags,
                                      UINT64* pu64DevicePosition, UINT64* pu64QPCPosition) override {
    return client_->getBuffer(ppData, pNumFramesToRead, pdwFlags, pu64DevicePosition, pu64QPCPosition);
  }
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesRead) override {
    return client_->releaseBuffer(NumFramesRead);
  }
  HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* pNumFramesInNextPacket) override {
    return client_->nextPacketSize(pNumFramesInNextPacket);
  }

 private:
  ~CaptureSide() override { client_->Release(); }
  Client* const client_;
};

// IAudioClient::GetService of an audio client that is `initialized`.
template <class Client>
HRESULT captureService(Client* client, bool initialized, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!initialized) return AUDCLNT_E_NOT_INITIALIZED;
  if (!IsEqualGUID(riid, IID_IAudioCaptureClient)) return E_NOINTERFACE;
  auto* capture = new (std::nothrow) CaptureSide<Client>(client);
  if (!capture) return E_OUTOFMEMORY;
  *ppv = static_cast<IAudioCaptureClient*>(capture);
  return S_OK;
}

// Sleeps what is left until `deadline`.
inline void sleepUntil(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (now >= deadline) return;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  timespec pause{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
  while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
  }
}

}  // namespace velora_pulse
