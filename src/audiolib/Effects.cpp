#include "audiolib/Effects.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kva {

namespace {

constexpr float kRampMs = 10.0f;
// Keeps the filter state away from denormals during silence; the peaking
// filter passes DC at unity, so the output moves by the same negligible amount.
constexpr double kAntiDenormal = 1e-20;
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

  constexpr int kMask = kDelayFrames - 1;
  const float attack = attackCoef_;
  const float release = releaseCoef_;
  float env = env_;
  int w = write_;
  bool ramping = makeup_.left || thrLog2_.left || slope_.left || delayMix_.left;
  float thrLin = std::exp2(thrLog2_.value);

  for (int i = 0; i < count; ++i) {
    if (ramping) {
      makeup_.Tick();
      thrLog2_.Tick();
      slope_.Tick();
      delayMix_.Tick();
      thrLin = std::exp2(thrLog2_.value);
      ramping = makeup_.left || thrLog2_.left || slope_.left || delayMix_.left;
    }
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
    env = det + (env - det) * (det > env ? attack : release);
    if (env < kEnvFloor) env = 0.0f;

    float g = makeup_.value;
    if (env > thrLin) g *= std::exp2(slope_.value * (thrLog2_.value - std::log2(env)));
    f[0] = dl * g;
    f[1] = dr * g;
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
  const double cw = std::cos(w0);
  const double octaves = double(v[kBandwidth]) / 12.0;
  const double arg = std::min(std::numbers::ln2 / 2.0 * octaves * w0 / sw, 20.0);
  const double alpha = sw * std::sinh(arg);
  const double a = std::pow(10.0, double(v[kEqGain]) / 40.0);
  const double a0 = 1.0 + alpha / a;
  Coefs c;
  c.b0 = (1.0 + alpha * a) / a0;
  c.b1 = (-2.0 * cw) / a0;
  c.b2 = (1.0 - alpha * a) / a0;
  c.a1 = (-2.0 * cw) / a0;
  c.a2 = (1.0 - alpha / a) / a0;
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
  // triangle (it is convex) and keeps the DC gain at one throughout.
  const double n = double(rampLen_);
  step_.b0 = (target_.b0 - c_.b0) / n;
  step_.b1 = (target_.b1 - c_.b1) / n;
  step_.b2 = (target_.b2 - c_.b2) / n;
  step_.a1 = (target_.a1 - c_.a1) / n;
  step_.a2 = (target_.a2 - c_.a2) / n;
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
  s1_[0] = s1_[1] = s2_[0] = s2_[1] = 0.0;
  c_ = target_;
  rampLeft_ = 0;
}

void PeakEq::Process(float* frames, int count) {
  if (shared_.Version() != seenVersion_) {
    fxdetail::ParamSlot<3>::Values v;
    std::uint32_t version = 0;
    if (shared_.TryLoad(v, version)) {
      Retarget(v, !fresh_);
      seenVersion_ = version;
    }
  }
  if (count <= 0) return;
  fresh_ = false;

  // 0 dB and settled: the filter is the identity, pass the block untouched.
  if (rampLeft_ == 0 && c_.b0 == 1.0 && c_.b1 == c_.a1 && c_.b2 == c_.a2) {
    constexpr double kSettled = 1e-9;
    if (std::fabs(s1_[0]) < kSettled && std::fabs(s1_[1]) < kSettled && std::fabs(s2_[0]) < kSettled &&
        std::fabs(s2_[1]) < kSettled) {
      s1_[0] = s1_[1] = s2_[0] = s2_[1] = 0.0;
      return;
    }
  }

  Coefs c = c_;
  double s1l = s1_[0], s2l = s2_[0], s1r = s1_[1], s2r = s2_[1];
  for (int i = 0; i < count; ++i) {
    if (rampLeft_ > 0) {
      if (--rampLeft_ == 0) {
        c = target_;
      } else {
        c.b0 += step_.b0;
        c.b1 += step_.b1;
        c.b2 += step_.b2;
        c.a1 += step_.a1;
        c.a2 += step_.a2;
      }
    }
    float* f = frames + 2 * i;
    // Transposed direct form II, one state pair per channel.
    const double xl = double(f[0]) + kAntiDenormal;
    const double yl = c.b0 * xl + s1l;
    s1l = c.b1 * xl - c.a1 * yl + s2l;
    s2l = c.b2 * xl - c.a2 * yl;
    const double xr = double(f[1]) + kAntiDenormal;
    const double yr = c.b0 * xr + s1r;
    s1r = c.b1 * xr - c.a1 * yr + s2r;
    s2r = c.b2 * xr - c.a2 * yr;
    f[0] = float(yl);
    f[1] = float(yr);
  }
  c_ = c;
  s1_[0] = s1l;
  s2_[0] = s2l;
  s1_[1] = s1r;
  s2_[1] = s2r;
}

}  // namespace kva
