// PulseAudio's sample specs and channel maps as WAVEFORMATEX and speaker
// bits, and back.
#include "formats.h"

#include "library.h"
#include "engine/speakers.h"

namespace velora_pulse {

// Windows speaker bits; the top ones are not in the shared declarations.
DWORD speakerOf(pa_channel_position_t position) {
  switch (position) {
    case PA_CHANNEL_POSITION_MONO: return SPEAKER_FRONT_CENTER;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return SPEAKER_FRONT_LEFT;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return SPEAKER_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return SPEAKER_FRONT_CENTER;
    case PA_CHANNEL_POSITION_LFE: return SPEAKER_LOW_FREQUENCY;
    case PA_CHANNEL_POSITION_REAR_LEFT: return SPEAKER_BACK_LEFT;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return SPEAKER_BACK_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return SPEAKER_FRONT_LEFT_OF_CENTER;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return SPEAKER_FRONT_RIGHT_OF_CENTER;
    case PA_CHANNEL_POSITION_REAR_CENTER: return SPEAKER_BACK_CENTER;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return SPEAKER_SIDE_LEFT;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return SPEAKER_SIDE_RIGHT;
    case PA_CHANNEL_POSITION_TOP_CENTER: return SPEAKER_TOP_CENTER;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 0x1000;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 0x2000;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 0x4000;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 0x8000;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 0x10000;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 0x20000;
    default: return 0;
  }
}

namespace {

// Rates PulseAudio takes (PA_RATE_MAX) and channels it takes (PA_CHANNELS_MAX).
constexpr DWORD kMaxRate = 384000;
constexpr WORD kMaxChannels = 32;

std::vector<uint32_t> speakersOf(const pa_channel_map& map) {
  std::vector<uint32_t> speakers(map.channels);
  for (unsigned i = 0; i < map.channels; ++i) speakers[i] = speakerOf(map.map[i]);
  return speakers;
}

// The speakers of a mask in the mask's order, as WAVE_FORMAT_EXTENSIBLE lays
// out its channels; false when the mask does not name exactly `channels`
// speakers PulseAudio has.
bool channelMapOfMask(DWORD mask, unsigned channels, pa_channel_map* map) {
  if (channels == 0 || channels > PA_CHANNELS_MAX) return false;
  unsigned n = 0;
  for (DWORD bit = 1; bit && mask; bit <<= 1) {
    if (!(mask & bit)) continue;
    mask &= ~bit;
    pa_channel_position_t found = PA_CHANNEL_POSITION_INVALID;
    for (int p = PA_CHANNEL_POSITION_MONO + 1; p < PA_CHANNEL_POSITION_MAX; ++p)
      if (speakerOf(static_cast<pa_channel_position_t>(p)) == bit) {
        found = static_cast<pa_channel_position_t>(p);
        break;
      }
    if (found == PA_CHANNEL_POSITION_INVALID || n == channels) return false;
    map->map[n++] = found;
  }
  map->channels = static_cast<uint8_t>(n);
  return n == channels;
}

enum class SampleKind { Unsupported, Pcm16, Float32 };

// 16-bit PCM or 32-bit float, with a consistent frame size and byte rate.
SampleKind sampleKindOf(const WAVEFORMATEX* f) {
  WORD tag = f->wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    if (f->cbSize < 22) return SampleKind::Unsupported;
    const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
    if (x->Samples.wValidBitsPerSample != f->wBitsPerSample) return SampleKind::Unsupported;
    if (IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) tag = WAVE_FORMAT_PCM;
    else if (IsEqualGUID(x->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) tag = WAVE_FORMAT_IEEE_FLOAT;
    else return SampleKind::Unsupported;
  }
  SampleKind kind;
  if (tag == WAVE_FORMAT_PCM && f->wBitsPerSample == 16) kind = SampleKind::Pcm16;
  else if (tag == WAVE_FORMAT_IEEE_FLOAT && f->wBitsPerSample == 32) kind = SampleKind::Float32;
  else return SampleKind::Unsupported;
  if (f->nChannels == 0 || f->nSamplesPerSec == 0) return SampleKind::Unsupported;
  const uint32_t block = f->nChannels * (f->wBitsPerSample / 8u);
  if (f->nBlockAlign != block || f->nAvgBytesPerSec != static_cast<uint64_t>(f->nSamplesPerSec) * block)
    return SampleKind::Unsupported;
  return kind;
}

}  // namespace

DWORD channelMaskOf(const pa_channel_map& map) { return ::channelMaskOf(speakersOf(map)); }

// What the record stream is asked for; false for AUDCLNT_E_UNSUPPORTED_FORMAT.
// The mix format and its 16-bit twin keep the sink's own channel map, so
// that nothing is remixed. With AUTOCONVERTPCM any 16-bit or float format
// within PulseAudio's limits is converted to by the server: resampled, and
// remixed where its map differs from the sink's. PulseAudio's remixer
// (resampler.c, calc_map_table, with the default daemon.conf) copies a
// channel whose position the sink has at gain 1; fills an output whose
// position the sink lacks from the sink's channels on the same side (left,
// right, or front/rear centre from both sides), a mono output from all of
// them, and a mono input into every output; then scales each output's row
// so that its gains sum to 1. LFE is neither made nor mixed in.
bool streamFormatOf(const WAVEFORMATEX* f, DWORD flags, const SinkFacts& sink, pa_sample_spec* spec,
                    pa_channel_map* map) {
  const SampleKind kind = sampleKindOf(f);
  if (kind == SampleKind::Unsupported) return false;
  spec->format = kind == SampleKind::Float32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
  spec->rate = f->nSamplesPerSec;
  spec->channels = static_cast<uint8_t>(f->nChannels);
  const DWORD mask =
      f->wFormatTag == WAVE_FORMAT_EXTENSIBLE ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->dwChannelMask : 0;
  const DWORD sinkMask = channelMaskOf(sink.map);
  const bool sinkShape =
      f->nSamplesPerSec == sink.spec.rate && f->nChannels == sink.spec.channels && (mask == 0 || mask == sinkMask);
  if (sinkShape) {
    *map = sink.map;
    return true;
  }
  if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM)) return false;
  if (f->nSamplesPerSec > kMaxRate || f->nChannels > kMaxChannels) return false;
  if (channelMapOfMask(mask, f->nChannels, map)) return true;
  return pulseLibrary()->pa_channel_map_init_extend(map, f->nChannels, PA_CHANNEL_MAP_WAVEEX) != nullptr;
}

}  // namespace velora_pulse
