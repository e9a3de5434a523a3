#include "audiolib/Effects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KIVO_FX_SSE2 1
#else
#define KIVO_FX_SSE2 0
#endif

namespace kva {

namespace {

constexpr float kRampMs = 10.0f;
constexpr float kEnvFloor = 1e-25f;

bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }  // false for NaN

int RampSamples(int rate) { return std::max(1, int(std::lround(double(rate) * kRampMs / 1000.0))); }

float EnvelopeCoef(float ms, int rate) {
  return float(std::exp(-1.0 / (double(ms) * 0.001 * double(rate))));
}

float DbToLinear(float db) { return float(std::pow(10.0, double(db) / 20.0)); }

float DbToLog2(float db) { return float(double(db) / 20.0 * std::numbers::log2e * std::numbers::ln10); }

enum { kGain, kAttack, kRelease, kThreshold, kRatio, kPredelay };
enum { kCenter, kBandwidth, kEqGain };

// Float recursions decaying into silence would otherwise crawl through
// denormals, which are very slow; flush them for the length of a call.
class DenormalGuard {
 public:
#if KIVO_FX_SSE2
  DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040u); }  // FTZ | DAZ
  ~DenormalGuard() { _mm_setcsr(saved_); }
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  unsigned saved_;
#else
  DenormalGuard() {}  // user-provided: a guard that does nothing is still "used"
#endif
};

#if KIVO_FX_SSE2

// log2 of positive normal floats, within 2e-6 (plus float rounding of the sum).
inline __m128 Log2(__m128 x) {
  const __m128i bits = _mm_castps_si128(x);
  __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
  __m128 m = _mm_castsi128_ps(
      _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000)));
  // Fold the mantissa into [0.707, 1.414) so that the series below is short.
  const __m128 big = _mm_cmpgt_ps(m, _mm_set1_ps(1.41421356f));
  m = _mm_sub_ps(m, _mm_and_ps(big, _mm_mul_ps(m, _mm_set1_ps(0.5f))));
  e = _mm_sub_epi32(e, _mm_castps_si128(big));
  const __m128 one = _mm_set1_ps(1.0f);
  // log2(m) = 2/ln2 atanh(t), t = (m-1)/(m+1), |t| < 0.172.
  const __m128 t = _mm_div_ps(_mm_sub_ps(m, one), _mm_add_ps(m, one));
  const __m128 t2 = _mm_mul_ps(t, t);
  const __m128 t3 = _mm_mul_ps(t2, t);
  const __m128 tail = _mm_add_ps(_mm_mul_ps(t2, _mm_set1_ps(0.57707802f)), _mm_set1_ps(0.96179669f));
  const __m128 p = _mm_add_ps(_mm_mul_ps(t, _mm_set1_ps(2.88539008f)), _mm_mul_ps(t3, tail));
  return _mm_add_ps(_mm_cvtepi32_ps(e), p);
}

// 2^y, relative error under 3e-6; y is clamped to the normal range.
inline __m128 Exp2(__m128 y) {
  y = _mm_min_ps(_mm_max_ps(y, _mm_set1_ps(-126.0f)), _mm_set1_ps(126.0f));
  const __m128i n = _mm_cvtps_epi32(y);
  const __m128 f = _mm_sub_ps(y, _mm_cvtepi32_ps(n));  // [-0.5, 0.5]
  // Taylor series of e^(f ln2), grouped in pairs to keep the chain short.
  const __m128 f2 = _mm_mul_ps(f, f);
  const __m128 p01 = _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(6.9314718e-1f)), _mm_set1_ps(1.0f));
  const __m128 p23 = _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(5.5504109e-2f)), _mm_set1_ps(2.4022651e-1f));
  const __m128 p45 = _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(1.3333558e-3f)), _mm_set1_ps(9.6181291e-3f));
  const __m128 p = _mm_add_ps(p01, _mm_mul_ps(f2, _mm_add_ps(p23, _mm_mul_ps(f2, p45))));
  const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
  return _mm_mul_ps(p, scale);
}

// The compressor's gain for four envelope values.
inline __m128 CurveGain(__m128 env, __m128 thrLin, __m128 thrLog2, __m128 slope, __m128 makeup) {
  const __m128 over = _mm_cmpgt_ps(env, thrLin);
  if (_mm_movemask_ps(over) == 0) return makeup;
  const __m128 g = Exp2(_mm_mul_ps(slope, _mm_sub_ps(thrLog2, Log2(_mm_max_ps(env, thrLin)))));
  return _mm_mul_ps(makeup, _mm_or_ps(_mm_and_ps(over, g), _mm_andnot_ps(over, _mm_set1_ps(1.0f))));
}

inline float CurveGain(float env, float thrLin, float thrLog2, float slope, float makeup) {
  return _mm_cvtss_f32(CurveGain(_mm_set_ss(env), _mm_set_ss(thrLin), _mm_set_ss(thrLog2), _mm_set_ss(slope),
                                 _mm_set_ss(makeup)));
}

#else

inline float CurveGain(float env, float thrLin, float thrLog2, float slope, float makeup) {
  return env > thrLin ? makeup * std::exp2(slope * (thrLog2 - std::log2(env))) : makeup;
}

#endif

// One envelope step: towards the detector level at the attack rate when it
// is above the envelope, else at the release rate. Both candidates lie between
// the two levels, and the wanted one is the larger when attack <= release.
inline float EnvelopeStep(float env, float det, float att, float attIn, float rel, float relIn, bool useMax) {
  const float a = att * env + attIn * det;
  const float r = rel * env + relIn * det;
  return useMax ? std::max(a, r) : std::min(a, r);
}

// Runs the envelope over n detector values in place. With k in {att, rel}
// and the pick (max or min) commuting with positive scaling, two steps from e
// are the pick over k1 k2 e + k2 d1' + d2' for the four paths, where the two
// mixed paths share a slope and fold into one.
template <bool kMax>
float EnvelopePairs(float* level, int n, float env, float att, float attIn, float rel, float relIn) {
  auto pick = [](float a, float b) { return kMax ? std::max(a, b) : std::min(a, b); };
  const float aa = att * att, ar = att * rel, rr = rel * rel;
  int i = 0;
  for (; i + 2 <= n; i += 2) {
    const float ad0 = attIn * level[i], rd0 = relIn * level[i];
    const float ad1 = attIn * level[i + 1], rd1 = relIn * level[i + 1];
    const float ca = att * ad0 + ad1;
    const float cm = pick(att * rd0 + ad1, rel * ad0 + rd1);
    const float cr = rel * rd0 + rd1;
    level[i] = pick(att * env + ad0, rel * env + rd0);
    env = pick(pick(aa * env + ca, ar * env + cm), rr * env + cr);
    level[i + 1] = env;
  }
  if (i < n) level[i] = env = pick(att * env + attIn * level[i], rel * env + relIn * level[i]);
  return env;
}

}  // namespace

// ---------------------------------------------------------------- Compressor

Compressor::Compressor() {
  const CompressorParams d;
  applied_ = {d.Gain, d.Attack, d.Release, d.Threshold, d.Ratio, d.Predelay};
  shared_.Store(applied_);
  seenVersion_ = shared_.Version();
  SetSampleRate(rate_);
}

bool Compressor::SetParameters(const CompressorParams& p) {
  if (!InRange(p.Attack, 0.01f, 500.0f) || !InRange(p.Release, 0.01f, 5000.0f) ||
      !InRange(p.Threshold, -60.0f, 0.0f) || !(p.Ratio >= 1.0f && std::isfinite(p.Ratio)) ||
      !InRange(p.Predelay, 0.0f, 4.0f) || !InRange(p.Gain, -60.0f, 60.0f))
    return false;
  shared_.Store({p.Gain, p.Attack, p.Release, p.Threshold, p.Ratio, p.Predelay});
  return true;
}

CompressorParams Compressor::Parameters() const {
  const auto v = shared_.Load();
  CompressorParams p;
  p.Gain = v[kGain];
  p.Attack = v[kAttack];
  p.Release = v[kRelease];
  p.Threshold = v[kThreshold];
  p.Ratio = v[kRatio];
  p.Predelay = v[kPredelay];
  return p;
}

int Compressor::DelayFor(float ms) const {
  const long frames = std::lround(double(ms) * 0.001 * double(rate_));
  return int(std::clamp(frames, 0L, long(kDelayFrames - 1)));
}

void Compressor::Apply(const fxdetail::ParamSlot<6>::Values& v, bool smooth) {
  applied_ = v;
  attackCoef_ = EnvelopeCoef(v[kAttack], rate_);
  releaseCoef_ = EnvelopeCoef(v[kRelease], rate_);
  const int ramp = smooth ? rampLen_ : 0;
  makeup_.Start(DbToLinear(v[kGain]), ramp);
  thrLog2_.Start(DbToLog2(v[kThreshold]), ramp);
  slope_.Start(1.0f - 1.0f / v[kRatio], ramp);
  const int delay = DelayFor(v[kPredelay]);
  if (!smooth) {
    delayOld_ = delayNew_ = delay;
    delayMix_.Snap(1.0f);
  } else if (delay != delayNew_) {
    // Cross-fade between the two taps instead of jumping in time.
    delayOld_ = delayNew_;
    delayNew_ = delay;
    delayMix_.Snap(0.0f);
    delayMix_.Start(1.0f, ramp);
  }
}

void Compressor::SetSampleRate(int rate) {
  if (rate <= 0) return;
  rate_ = rate;
  rampLen_ = RampSamples(rate);
  fxdetail::ParamSlot<6>::Values v;
  std::uint32_t version = 0;
  if (shared_.TryLoad(v, version)) {
    applied_ = v;
    seenVersion_ = version;
  }
  Apply(applied_, false);
  Reset();
}

void Compressor::Reset() {
  fresh_ = true;
  env_ = 0.0f;
  write_ = 0;
  delay_.fill(0.0f);
  makeup_.Snap(makeup_.target);
  thrLog2_.Snap(thrLog2_.target);
  slope_.Snap(slope_.target);
  delayOld_ = delayNew_;
  delayMix_.Snap(1.0f);
}

void Compressor::Process(float* frames, int count) {
  if (shared_.Version() != seenVersion_) {
    fxdetail::ParamSlot<6>::Values v;
    std::uint32_t version = 0;
    // A writer in progress: pick the change up with the next block.
    if (shared_.TryLoad(v, version)) {
      Apply(v, !fresh_);
      seenVersion_ = version;
    }
  }
  if (count <= 0) return;
  fresh_ = false;

  DenormalGuard guard;
  const int eased = ProcessEasing(frames, count);
  if (eased < count) ProcessSettled(frames + 2 * eased, count - eased);
  if (env_ < kEnvFloor) env_ = 0.0f;
}

int Compressor::ProcessEasing(float* frames, int count) {
  constexpr int kMask = kDelayFrames - 1;
  const float att = attackCoef_, rel = releaseCoef_;
  const float attIn = 1.0f - att, relIn = 1.0f - rel;
  const bool useMax = att <= rel;
  float env = env_;
  int w = write_;
  int i = 0;
  for (; i < count; ++i) {
    if (!(makeup_.left || thrLog2_.left || slope_.left || delayMix_.left)) break;
    makeup_.Tick();
    thrLog2_.Tick();
    slope_.Tick();
    delayMix_.Tick();
    const float thrLin = std::exp2(thrLog2_.value);

    float* f = frames + 2 * i;
    const float l = f[0];
    const float r = f[1];
    delay_[2 * w] = l;
    delay_[2 * w + 1] = r;
    const int tap = (w - delayNew_) & kMask;
    float dl = delay_[2 * tap];
    float dr = delay_[2 * tap + 1];
    if (delayMix_.value < 1.0f) {
      const int old = (w - delayOld_) & kMask;
      const float m = delayMix_.value;
      dl = dl * m + delay_[2 * old] * (1.0f - m);
      dr = dr * m + delay_[2 * old + 1] * (1.0f - m);
    }
    w = (w + 1) & kMask;

    // The detector hears the signal before the delayed output does.
    const float det = std::max(std::fabs(l), std::fabs(r));
    env = EnvelopeStep(env, det, att, attIn, rel, relIn, useMax);
    const float g = CurveGain(env, thrLin, thrLog2_.value, slope_.value, makeup_.value);
    f[0] = dl * g;
    f[1] = dr * g;
  }
  env_ = env;
  write_ = w;
  return i;
}

void Compressor::ProcessSettled(float* frames, int count) {
  constexpr int kChunk = 256;
  constexpr int kMask = kDelayFrames - 1;
  const int d = delayNew_;
  // The tap must not reach samples this chunk has already overwritten.
  const int chunkMax = std::min(kChunk, kDelayFrames - d);
  const float att = attackCoef_, rel = releaseCoef_;
  const float attIn = 1.0f - att, relIn = 1.0f - rel;
  const bool useMax = att <= rel;
  const float thrLog2 = thrLog2_.value;
  const float thrLin = std::exp2(thrLog2);
  const float slope = slope_.value;
  const float makeup = makeup_.value;
  alignas(16) float level[kChunk];  // detector, then envelope, then gain
  float env = env_;
  int w = write_;

  for (int done = 0; done < count;) {
    const int n = std::min(chunkMax, count - done);
    float* f = frames + 2 * done;

    int i = 0;
#if KIVO_FX_SSE2
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (; i + 4 <= n; i += 4) {
      const __m128 a = _mm_and_ps(_mm_loadu_ps(f + 2 * i), absMask);
      const __m128 b = _mm_and_ps(_mm_loadu_ps(f + 2 * i + 4), absMask);
      const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      _mm_store_ps(level + i, _mm_max_ps(left, right));
    }
#endif
    for (; i < n; ++i) level[i] = std::max(std::fabs(f[2 * i]), std::fabs(f[2 * i + 1]));

    // The one serial part. Two frames per turn: the second frame's value is
    // taken straight from the envelope before the pair, which halves the chain.
    if (useMax)
      env = EnvelopePairs<true>(level, n, env, att, attIn, rel, relIn);
    else
      env = EnvelopePairs<false>(level, n, env, att, attIn, rel, relIn);

    i = 0;
#if KIVO_FX_SSE2
    {
      const __m128 vThrLin = _mm_set1_ps(thrLin), vThrLog2 = _mm_set1_ps(thrLog2);
      const __m128 vSlope = _mm_set1_ps(slope), vMakeup = _mm_set1_ps(makeup);
      for (; i + 4 <= n; i += 4)
        _mm_store_ps(level + i, CurveGain(_mm_load_ps(level + i), vThrLin, vThrLog2, vSlope, vMakeup));
    }
#endif
    for (; i < n; ++i) level[i] = CurveGain(level[i], thrLin, thrLog2, slope, makeup);

    // Keep the input in the delay line (a later pre-delay change reads it),
    // then take the output from the tap.
    const int first = std::min(n, kDelayFrames - w);
    std::memcpy(&delay_[2 * w], f, sizeof(float) * 2 * size_t(first));
    std::memcpy(&delay_[0], f + 2 * first, sizeof(float) * 2 * size_t(n - first));
    int k = 0;
    while (k < n) {
      const float* src = f + 2 * k;
      int run = n - k;
      if (d != 0) {
        const int tap = (w + k - d) & kMask;
        run = std::min(run, kDelayFrames - tap);
        src = &delay_[2 * tap];
      }
      float* dst = f + 2 * k;
      const float* g = level + k;
      int j = 0;
#if KIVO_FX_SSE2
      for (; j + 2 <= run; j += 2) {
        const __m128 gg = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(g + j));
        const __m128 pair = _mm_shuffle_ps(gg, gg, _MM_SHUFFLE(1, 1, 0, 0));
        _mm_storeu_ps(dst + 2 * j, _mm_mul_ps(_mm_loadu_ps(src + 2 * j), pair));
      }
#endif
      for (; j < run; ++j) {
        dst[2 * j] = src[2 * j] * g[j];
        dst[2 * j + 1] = src[2 * j + 1] * g[j];
      }
      k += run;
    }
    w = (w + n) & kMask;
    done += n;
  }
  env_ = env;
  write_ = w;
}

// ---------------------------------------------------------------- PeakEq

PeakEq::PeakEq() {
  const PeakEqParams d;
  current_ = {d.Center, d.Bandwidth, d.Gain};
  shared_.Store(current_);
  seenVersion_ = shared_.Version();
  SetSampleRate(rate_);
}

bool PeakEq::SetParameters(const PeakEqParams& p) {
  const float nyquist = float(rateShared_.load(std::memory_order_relaxed)) * 0.5f;
  if (!InRange(p.Center, 1.0f, nyquist) || !InRange(p.Bandwidth, 0.1f, 36.0f) ||
      !InRange(p.Gain, -15.0f, 15.0f))
    return false;
  shared_.Store({p.Center, p.Bandwidth, p.Gain});
  return true;
}

PeakEqParams PeakEq::Parameters() const {
  const auto v = shared_.Load();
  PeakEqParams p;
  p.Center = v[kCenter];
  p.Bandwidth = v[kBandwidth];
  p.Gain = v[kEqGain];
  return p;
}

PeakEq::Coefs PeakEq::Design(const fxdetail::ParamSlot<3>::Values& v) const {
  // RBJ cookbook peaking EQ with the bandwidth (octaves) pre-warped; the
  // centre stays clear of Nyquist where the design degenerates.
  const double rate = double(rate_);
  const double f0 = std::min(double(v[kCenter]), 0.49 * rate);
  const double w0 = 2.0 * std::numbers::pi * f0 / rate;
  const double sw = std::sin(w0);
  const double octaves = double(v[kBandwidth]) / 12.0;
  const double arg = std::min(std::numbers::ln2 / 2.0 * octaves * w0 / sw, 20.0);
  const double alpha = sw * std::sinh(arg);
  const double a = std::pow(10.0, double(v[kEqGain]) / 40.0);
  const double a0 = 1.0 + alpha / a;
  // b1 = a1 and b2 - a2 = -(b0 - 1), so only three numbers remain; at 0 dB
  // a - 1/a is exactly zero and the band is exactly the identity.
  const double half = std::sin(w0 / 2.0);
  Coefs c;
  c.g = alpha * (a - 1.0 / a) / a0;
  c.k = -4.0 * half * half / a0;  // -(1 + a1 + a2) without the cancellation
  c.p = (1.0 - alpha / a) / a0;
  return c;
}

void PeakEq::Retarget(const fxdetail::ParamSlot<3>::Values& v, bool smooth) {
  current_ = v;
  target_ = Design(v);
  if (!smooth) {
    c_ = target_;
    rampLeft_ = 0;
    return;
  }
  // Interpolating the normalised coefficients stays inside the stability
  // triangle (it is convex) and keeps the DC gain at one throughout; g, k and
  // p are linear in them, so easing these is the same thing.
  const double n = double(rampLen_);
  step_.g = (target_.g - c_.g) / n;
  step_.k = (target_.k - c_.k) / n;
  step_.p = (target_.p - c_.p) / n;
  rampLeft_ = rampLen_;
}

void PeakEq::SetSampleRate(int rate) {
  if (rate <= 0) return;
  rate_ = rate;
  rateShared_.store(rate, std::memory_order_relaxed);
  rampLen_ = RampSamples(rate);
  fxdetail::ParamSlot<3>::Values v;
  std::uint32_t version = 0;
  if (shared_.TryLoad(v, version)) {
    current_ = v;
    seenVersion_ = version;
  }
  Retarget(current_, false);
  Reset();
}

void PeakEq::Reset() {
  fresh_ = true;
  v_[0] = v_[1] = d_[0] = d_[1] = 0.0f;
  c_ = target_;
  rampLeft_ = 0;
}

PeakEq::Mode PeakEq::Begin(int count) {
  if (shared_.Version() != seenVersion_) {
    fxdetail::ParamSlot<3>::Values v;
    std::uint32_t version = 0;
    if (shared_.TryLoad(v, version)) {
      Retarget(v, !fresh_);
      seenVersion_ = version;
    }
  }
  if (count <= 0) return Mode::kSkip;
  fresh_ = false;
  if (rampLeft_ > 0) return Mode::kEasing;
  // 0 dB and settled: the filter is the identity, pass the block untouched.
  if (c_.g == 0.0) {
    constexpr float kSettled = 1e-9f;
    if (std::fabs(v_[0]) < kSettled && std::fabs(v_[1]) < kSettled && std::fabs(d_[0]) < kSettled &&
        std::fabs(d_[1]) < kSettled) {
      v_[0] = v_[1] = d_[0] = d_[1] = 0.0f;
      return Mode::kSkip;
    }
  }
  return Mode::kSettled;
}

void PeakEq::Process(float* frames, int count) {
  const Mode mode = Begin(count);
  if (mode == Mode::kSkip) return;
  DenormalGuard guard;
  if (mode == Mode::kEasing)
    RunEasing(frames, count);
  else
    RunSettled(frames, count);
}

// Every path below computes, per channel and in float,
//   e = p d + g x + k v;  v = v + e;  y = x + (e + d);  d = e
// in this order, so that they agree to the bit.

#if KIVO_FX_SSE2

namespace {

// Left and right of one band in lanes 0 and 1.
inline __m128 LoadFrame(const float* f) { return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(f)); }
inline void StoreFrame(float* f, __m128 v) { _mm_storel_pi(reinterpret_cast<__m64*>(f), v); }

inline __m128 BandStep(__m128 x, __m128 g, __m128 k, __m128 p, __m128& v, __m128& d) {
  const __m128 e = _mm_add_ps(_mm_add_ps(_mm_mul_ps(p, d), _mm_mul_ps(g, x)), _mm_mul_ps(k, v));
  v = _mm_add_ps(v, e);
  const __m128 y = _mm_add_ps(x, _mm_add_ps(e, d));
  d = e;
  return y;
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// Up to 2P bands in series. Vector j carries band j in its low lanes and
// band j + P in its high lanes; at step t band k works on frame t - k, so the
// bands of one step never wait on each other. The input of vector j is what
// vector j - 1 gave one step earlier; vector 0 takes the new frame low and
// what vector P - 1 gave low one step earlier high.
struct Wave {
  __m128 g, k, p, v, d;
};

template <int P>
class WaveRunner {
 public:
  explicit WaveRunner(const Wave* w) {
    for (int j = 0; j < P; ++j) {
      g_[j] = w[j].g;
      k_[j] = w[j].k;
      p_[j] = w[j].p;
      v_[j] = w[j].v;
      d_[j] = w[j].d;
      y_[j] = _mm_setzero_ps();
    }
  }

  void Save(Wave* w) const {
    for (int j = 0; j < P; ++j) {
      w[j].v = v_[j];
      w[j].d = d_[j];
    }
  }

  void Run(float* frames, int count) {
    constexpr int kSkew = 2 * P - 1;
    const int steps = count + kSkew;
    const int fillEnd = std::min(kSkew, steps);
    int t = 0;
    for (; t < fillEnd; ++t) Step<true>(frames, t, count, std::make_integer_sequence<int, P>());
    for (; t < count; ++t) Step<false>(frames, t, count, std::make_integer_sequence<int, P>());
    for (; t < steps; ++t) Step<true>(frames, t, count, std::make_integer_sequence<int, P>());
  }

 private:
  template <bool kEdge, int... J>
  void Step(float* frames, int t, int count, std::integer_sequence<int, J...>) {
    const __m128 in0 = _mm_movelh_ps(t < count ? LoadFrame(frames + 2 * t) : _mm_setzero_ps(), y_[P - 1]);
    // Highest first: each vector reads its predecessor's output before that is replaced.
    (Band<kEdge, P - 1 - J>(in0, t, count), ...);
    const int out = t - kSkewOut;
    if (out >= 0) _mm_storeh_pi(reinterpret_cast<__m64*>(frames + 2 * out), y_[P - 1]);
  }

  template <bool kEdge, int j>
  void Band(__m128 in0, int t, int count) {
    const __m128 in = j == 0 ? in0 : y_[j > 0 ? j - 1 : 0];
    if constexpr (kEdge) {
      // Bands outside the block keep their state; their output only ever
      // reaches other bands outside it.
      const int lo = t - j, hi = t - j - P;
      const bool loOn = lo >= 0 && lo < count, hiOn = hi >= 0 && hi < count;
      const __m128 on = _mm_castsi128_ps(_mm_set_epi32(-int(hiOn), -int(hiOn), -int(loOn), -int(loOn)));
      __m128 v = v_[j], d = d_[j];
      y_[j] = BandStep(in, g_[j], k_[j], p_[j], v, d);
      v_[j] = Select(on, v, v_[j]);
      d_[j] = Select(on, d, d_[j]);
    } else {
      y_[j] = BandStep(in, g_[j], k_[j], p_[j], v_[j], d_[j]);
    }
  }

  static constexpr int kSkewOut = 2 * P - 1;
  __m128 g_[P], k_[P], p_[P], v_[P], d_[P], y_[P];
};

template <int P>
void RunWave(Wave* state, float* frames, int count) {
  WaveRunner<P> runner(state);
  runner.Run(frames, count);
  runner.Save(state);
}

}  // namespace

void PeakEq::RunSettled(float* frames, int count) {
  const __m128 g = _mm_set1_ps(float(c_.g)), k = _mm_set1_ps(float(c_.k)), p = _mm_set1_ps(float(c_.p));
  __m128 v = _mm_setr_ps(v_[0], v_[1], 0.0f, 0.0f);
  __m128 d = _mm_setr_ps(d_[0], d_[1], 0.0f, 0.0f);
  for (int i = 0; i < count; ++i) StoreFrame(frames + 2 * i, BandStep(LoadFrame(frames + 2 * i), g, k, p, v, d));
  alignas(16) float out[4];
  _mm_store_ps(out, v);
  v_[0] = out[0];
  v_[1] = out[1];
  _mm_store_ps(out, d);
  d_[0] = out[0];
  d_[1] = out[1];
}

void PeakEq::RunEasing(float* frames, int count) {
  Coefs c = c_;
  __m128 v = _mm_setr_ps(v_[0], v_[1], 0.0f, 0.0f);
  __m128 d = _mm_setr_ps(d_[0], d_[1], 0.0f, 0.0f);
  int i = 0;
  for (; i < count && rampLeft_ > 0; ++i) {
    if (--rampLeft_ == 0) {
      c = target_;
    } else {
      c.g += step_.g;
      c.k += step_.k;
      c.p += step_.p;
    }
    const __m128 y = BandStep(LoadFrame(frames + 2 * i), _mm_set1_ps(float(c.g)), _mm_set1_ps(float(c.k)),
                              _mm_set1_ps(float(c.p)), v, d);
    StoreFrame(frames + 2 * i, y);
  }
  c_ = c;
  alignas(16) float out[4];
  _mm_store_ps(out, v);
  v_[0] = out[0];
  v_[1] = out[1];
  _mm_store_ps(out, d);
  d_[0] = out[0];
  d_[1] = out[1];
  if (i < count) RunSettled(frames + 2 * i, count - i);
}

void PeakEq::ProcessCascade(PeakEq* const* bands, int count, float* frames, int frameCount) {
  constexpr int kMaxWave = 16;  // bands per wave, 8 vectors
  PeakEq* wave[kMaxWave];
  DenormalGuard guard;
  auto flush = [&](int n) {
    if (n == 0) return;
    const int vectors = (n + 1) / 2;
    Wave w[kMaxWave / 2];
    for (int j = 0; j < vectors; ++j) {
      const PeakEq* lo = wave[j];
      const PeakEq* hi = j + vectors < n ? wave[j + vectors] : nullptr;  // odd count: the last one passes through
      const float hg = hi ? float(hi->c_.g) : 0.0f, hk = hi ? float(hi->c_.k) : 0.0f,
                  hp = hi ? float(hi->c_.p) : 0.0f;
      w[j].g = _mm_setr_ps(float(lo->c_.g), float(lo->c_.g), hg, hg);
      w[j].k = _mm_setr_ps(float(lo->c_.k), float(lo->c_.k), hk, hk);
      w[j].p = _mm_setr_ps(float(lo->c_.p), float(lo->c_.p), hp, hp);
      w[j].v = _mm_setr_ps(lo->v_[0], lo->v_[1], hi ? hi->v_[0] : 0.0f, hi ? hi->v_[1] : 0.0f);
      w[j].d = _mm_setr_ps(lo->d_[0], lo->d_[1], hi ? hi->d_[0] : 0.0f, hi ? hi->d_[1] : 0.0f);
    }
    switch (vectors) {
      case 1: RunWave<1>(w, frames, frameCount); break;
      case 2: RunWave<2>(w, frames, frameCount); break;
      case 3: RunWave<3>(w, frames, frameCount); break;
      case 4: RunWave<4>(w, frames, frameCount); break;
      case 5: RunWave<5>(w, frames, frameCount); break;
      case 6: RunWave<6>(w, frames, frameCount); break;
      case 7: RunWave<7>(w, frames, frameCount); break;
      default: RunWave<8>(w, frames, frameCount); break;
    }
    for (int j = 0; j < vectors; ++j) {
      alignas(16) float v[4], d[4];
      _mm_store_ps(v, w[j].v);
      _mm_store_ps(d, w[j].d);
      wave[j]->v_[0] = v[0];
      wave[j]->v_[1] = v[1];
      wave[j]->d_[0] = d[0];
      wave[j]->d_[1] = d[1];
      if (j + vectors < n) {
        wave[j + vectors]->v_[0] = v[2];
        wave[j + vectors]->v_[1] = v[3];
        wave[j + vectors]->d_[0] = d[2];
        wave[j + vectors]->d_[1] = d[3];
      }
    }
  };

  int n = 0;  // settled bands waiting to run together
  for (int b = 0; b < count; ++b) {
    PeakEq* band = bands[b];
    if (!band) continue;
    // A band met twice must see its first pass finished.
    if (std::find(wave, wave + n, band) != wave + n || n == kMaxWave) {
      flush(n);
      n = 0;
    }
    const Mode mode = band->Begin(frameCount);
    if (mode == Mode::kSkip) continue;
    if (mode == Mode::kSettled) {
      wave[n++] = band;
      continue;
    }
    flush(n);
    n = 0;
    band->RunEasing(frames, frameCount);
  }
  flush(n);
}

#else

namespace {

inline float BandStep(float x, float g, float k, float p, float& v, float& d) {
  const float e = (p * d + g * x) + k * v;
  v = v + e;
  const float y = x + (e + d);
  d = e;
  return y;
}

// Without flush-to-zero, clear a state that has decayed to nothing.
inline void Settle(float& s) {
  if (std::fabs(s) < 1e-30f) s = 0.0f;
}

}  // namespace

void PeakEq::RunSettled(float* frames, int count) {
  const float g = float(c_.g), k = float(c_.k), p = float(c_.p);
  for (int ch = 0; ch < 2; ++ch) {
    float v = v_[ch], d = d_[ch];
    for (int i = 0; i < count; ++i) frames[2 * i + ch] = BandStep(frames[2 * i + ch], g, k, p, v, d);
    Settle(v);
    Settle(d);
    v_[ch] = v;
    d_[ch] = d;
  }
}

void PeakEq::RunEasing(float* frames, int count) {
  Coefs c = c_;
  int i = 0;
  for (; i < count && rampLeft_ > 0; ++i) {
    if (--rampLeft_ == 0) {
      c = target_;
    } else {
      c.g += step_.g;
      c.k += step_.k;
      c.p += step_.p;
    }
    for (int ch = 0; ch < 2; ++ch)
      frames[2 * i + ch] =
          BandStep(frames[2 * i + ch], float(c.g), float(c.k), float(c.p), v_[ch], d_[ch]);
  }
  c_ = c;
  if (i < count) RunSettled(frames + 2 * i, count - i);
}

void PeakEq::ProcessCascade(PeakEq* const* bands, int count, float* frames, int frameCount) {
  for (int b = 0; b < count; ++b)
    if (bands[b]) bands[b]->Process(frames, frameCount);
}

#endif

}  // namespace kva
