/*
 * Plays one track at a time, or two while they overlap, by loading each on its own thread and
 * keeping the opened streams in a pair of slots. A load request starts a loader thread; when it
 * finishes, the main thread puts its stream into the slot pair, announces the channel and starts
 * it. A set of state flags gates playback calls and is posted to listeners when SetState changes
 * it. Timers publish the position, cancel slow loads and copy level and spectrum for readers. Both
 * the slots and the loader list are relocked by nested calls, so their locks must be recursive.
 */
#include "audio/Engine_kv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>

#include <algorithm>

#include "audio/Player_kv.h"
#include "core/Dispatcher_kv.h"
#include "core/Log_kv.h"
#include "core/MessageBoxes_kv.h"
#include "core/Singletons_kv.h"
#include "library/StreamFormats_kv.h"
#include "library/Tracklist_kv.h"

namespace {

qint64 Tick() { return QDateTime::currentMSecsSinceEpoch(); }

}  // namespace

// ---------------------------------------------------------------------------
// TkvChannels

TkvChannels::TkvChannels() : TKivoObject(true) {}

// The older slot goes first, and both go through FreeSlot so that listeners get PM_CHANNELFREE for
// each stream still held.
TkvChannels::~TkvChannels() {
  FreeSlot(1 - m_current);
  FreeSlot(m_current);
}

TkvCustomStreamEngine* TkvChannels::Current() const {
  QMutexLocker lock(&m_lock);
  return m_slots[std::size_t(m_current)].get();
}

TkvCustomStreamEngine* TkvChannels::Previous() const {
  QMutexLocker lock(&m_lock);
  return m_slots[std::size_t(1 - m_current)].get();
}

int TkvChannels::CurrentIndex() const {
  QMutexLocker lock(&m_lock);
  return m_current;
}

// Callers such as Push already hold m_lock, which is taken again here. An empty slot sends
// nothing, so freeing twice is harmless.
void TkvChannels::FreeSlot(int slot) {
  QMutexLocker lock(&m_lock);
  TkvObjectPtr<TkvCustomStreamEngine>& engine = m_slots[std::size_t(slot)];
  if (!engine) return;
  // Effects and displays let go of the channel before its stream is freed.
  SendToAll(PM_CHANNELFREE, qintptr(engine->Channel()), slot);
  engine.reset();
}

void TkvChannels::FreeCurrent() {
  QMutexLocker lock(&m_lock);
  FreeSlot(m_current);
}

void TkvChannels::FreePrevious() {
  QMutexLocker lock(&m_lock);
  FreeSlot(1 - m_current);
}

// The new engine replaces the older of the two. With A current in slot 0 and an older B in slot 1,
// m_current becomes 1, B is freed, the new engine takes slot 1 and A becomes the previous one.
void TkvChannels::Push(TkvObjectPtr<TkvCustomStreamEngine> engine) {
  QMutexLocker lock(&m_lock);
  m_current = 1 - m_current;
  FreeSlot(m_current);
  m_slots[std::size_t(m_current)] = std::move(engine);
}

// ---------------------------------------------------------------------------
// TkvTrackLoader

TkvTrackLoader::TkvTrackLoader(TkvObjectPtr<TkvCustomStreamEngine> engine, const TkvTrack& track, bool reverse,
                               int startPosition, bool keepPrevious)
    : m_engine(std::move(engine)),
      m_track(std::make_unique<TkvTrack>()),
      m_reverse(reverse),
      m_startTick(Tick()),
      m_startPosition(startPosition),
      m_keepPrevious(keepPrevious) {
  // The thread works on its own copy, so the caller's track may change or go while the load runs.
  // The start tick is taken here too, so the time-out also counts any wait before the thread gets
  // going.
  m_track->CopyFrom(&track);
}

// A QThread must not be destroyed while it runs, so this blocks until a started load has returned;
// cancelling first keeps that wait short.
TkvTrackLoader::~TkvTrackLoader() {
  Cancel();
  wait();
}

// The loader's flag keeps a thread that has not reached Load from starting it; the engine's flag
// is for a load already under way.
void TkvTrackLoader::Cancel() {
  m_cancelled = true;
  if (m_engine) m_engine->SetCancelled(true);
}

// An exception must not leave a thread's run, so its text is kept in m_error and shown later on
// the main thread by OnLoaderFinished.
void TkvTrackLoader::run() {
  try {
    if (!Cancelled()) m_engine->Load(*m_track, false, m_reverse);
  } catch (const std::exception& e) {
    m_error = QString::fromUtf8(e.what());
  } catch (...) {
    m_error = QStringLiteral("Unknown error");
  }
}

// ---------------------------------------------------------------------------
// TkvEngine

TkvEngine::TkvEngine() {
  SetSettingsName(QStringLiteral("Engine"));
  SetPersistent(true);
  m_channels = TKivoObject::Create<TkvChannels>();
  SetHandler(WM_TIMER, &TkvEngine::OnTimer);
  SetHandler(PM_CHANNELEND, &TkvEngine::OnChannelEnd);

  // The layer reads its options when it starts the device.
  kva::SetBufferLength(m_bufferLength);
  ApplyNetOptions();
  // On failure esReady stays unset and no timer starts, so loading, seeking and volume changes
  // return without doing anything.
  if (!kva::Init()) {
    ShowError(QStringLiteral("Unable to the load Bass library, reason: %1").arg(LibraryErrorText()));
    return;
  }
  if (kva::IsEmulated())
    ShowWarning(QStringLiteral(
        "The playback device is set to emulation (no DirectSound support). Playback will not work."));
  SetTimer(TimerSnapshot, 15);
  SetTimer(TimerPosition, 1000);
  SetTimer(TimerLoadTimeOut, 500);
  m_state = esReady;
}

TkvEngine::~TkvEngine() {
  KillTimer(TimerSnapshot);
  KillTimer(TimerPosition);
  KillTimer(TimerLoadTimeOut);
  std::vector<std::unique_ptr<TkvTrackLoader>> loaders;
  {
    QMutexLocker lock(&m_loaderLock);
    // The list is emptied under the lock but destroyed outside it, because each destructor waits
    // for its thread.
    loaders.swap(m_loaders);
  }
  for (auto& loader : loaders) {
    loader->disconnect(this);
    // All loads are cancelled before clear() waits for the first, so they wind down side by side
    // rather than one after another.
    loader->Cancel();
  }
  loaders.clear();  // each waits for its thread
  // Streams belong to the layer, so they are freed before it is shut down.
  m_channels.reset();
  kva::Free();
}

int TkvEngine::Volume() const { return kva::StreamVolume(); }

void TkvEngine::SetVolume(int volume) {
  if (!(m_state & esReady)) return;
  kva::SetStreamVolume(volume);
  // The value posted is read back from the layer, so listeners see the volume it really holds, not
  // the one asked for.
  PostToAll(PM_VOLUME, kva::StreamVolume(), 0);
}

void TkvEngine::SetBufferLength(int ms) {
  m_bufferLength = ms;
  kva::SetBufferLength(ms);
}

void TkvEngine::SetNetBuffer(int ms) {
  m_netBuffer = ms;
  ApplyNetOptions();
}

void TkvEngine::SetNetPreBuf(int percent) {
  m_netPreBuf = percent;
  ApplyNetOptions();
}

void TkvEngine::SetNetTimeOut(int ms) {
  m_netTimeOut = ms;
  ApplyNetOptions();
}

void TkvEngine::ApplyNetOptions() { kva::SetNetOptions(kva::NetOptions{m_netTimeOut, m_netBuffer, m_netPreBuf}); }

// Posts PM_ENGINESTATE only on a real change. Flags switched directly in m_state, such as
// esLoading and esKeepPrevious, are not announced, and a later SetState with the same value stays
// silent.
void TkvEngine::SetState(quint16 state) {
  if (state == m_state) return;
  m_state = state;
  PostToAll(PM_ENGINESTATE, 0, 0);
}

void TkvEngine::SetSpeed(int percent) {
  percent = std::clamp(percent, MinSpeed, MaxSpeed);
  if (percent == m_speed) return;
  m_speed = percent;
  // A stopped channel that is started again plays at the new speed too.
  if (Has(esReady | esLoaded) && m_channels->Current()) {
    TkvCustomStreamEngine* current = m_channels->Current();
    // The rate is a share of the stream's own rate, in whole numbers: 44100 Hz at 90 percent gives
    // 44100 * 90 / 100 = 39690.
    kva::ChannelSetAttributes(current->Channel(), current->Info().SampleRate * m_speed / 100, -1, -101);
  }
}

// The direction is handed to the loader when a stream is opened, so turning round means loading
// the playing track again at its present second.
void TkvEngine::SetBackWards(bool value) {
  if (value == m_backWards) return;
  m_backWards = value;
  if (Constructing()) return;
  if (qobject_cast<TkvRadioEngine*>(m_channels->Current()) && value) {
    ShowInfo(QStringLiteral("Unable to reverse current track\r\n\r\nReverse playing radio streams is not supported"));
    return;
  }
  FreePrevious();
  TkvTrack track;
  {
    // A loader thread may be writing to the playing track, so it is copied under its lock, which
    // is released before loading starts.
    QMutexLocker lock(&PlayingTrack().Lock());
    track.CopyFrom(&PlayingTrack().Track());
  }
  try {
    LoadTrack(track, Position(), false);
  } catch (const EKivoError& e) {
    ShowError(e.Message());
  }
}

// esPlaying stays set during a pause, so a paused track still reports its place.
int TkvEngine::Position() const {
  if (!Has(esReady | esLoaded | esPlaying)) return 0;
  TkvCustomStreamEngine* current = m_channels->Current();
  return current ? current->Position() : 0;
}

void TkvEngine::Seek(int seconds) {
  if (!Has(esReady | esLoaded)) return;
  TkvCustomStreamEngine* current = m_channels->Current();
  if (!current) return;
  FreePrevious();
  // Silenced before the jump and faded in after it, so that the break in the sound is not heard as
  // a click. While muted it simply stays silent.
  current->Silence();
  current->SetPosition(seconds);
  if (!(m_state & esMuted)) current->FadeIn();
}

void TkvEngine::FreePrevious() {
  if (!Has(esReady | esLoaded)) return;
  m_channels->FreePrevious();
  m_state &= quint16(~esKeepPrevious);
}

// Does not wait: cancelled loaders stay in the list until their threads finish and
// OnLoaderFinished removes them. CheckLoadTimeOuts gets here through Reset with m_loaderLock
// already held.
void TkvEngine::CancelLoads() {
  QMutexLocker lock(&m_loaderLock);
  for (auto& loader : m_loaders) loader->Cancel();
  m_state &= quint16(~esLoading);
}

void TkvEngine::LoadTrack(const TkvTrack& track, int startPosition, bool keepPrevious) {
  if (!(m_state & esReady)) return;
  m_state &= quint16(~esStopAfterCurrent);
  if (track.FileName().isEmpty()) {
    Stop();
    return;
  }
  if (m_encoderLink && track.TypeKey() == QLatin1String(".cda") && m_encoderLink->RipsDrive(track.DriveIndex())) {
    ShowError(QStringLiteral("Unable to load file (%1)\r\n\r\nThe selected CD-device is currently in use by the encoder")
                  .arg(track.DisplayFileName()));
    return;
  }
  // Checked before CancelLoads, so if this throws, a load already under way carries on.
  CheckSupported(track);
  CancelLoads();
  // Has to follow CancelLoads, which clears this flag.
  m_state |= esLoading;
  auto engine = CreateStreamEngine(EngineClassFor(track.TypeKey()));
  auto loader = std::make_unique<TkvTrackLoader>(std::move(engine), track, m_backWards, startPosition, keepPrevious);
  TkvTrackLoader* raw = loader.get();
  // Queued, so the handler runs on this object's thread and not on the loader's. The loader is in
  // the list before it starts, as the handler looks it up there.
  connect(raw, &QThread::finished, this, [this, raw] { OnLoaderFinished(raw); }, Qt::QueuedConnection);
  {
    QMutexLocker lock(&m_loaderLock);
    m_loaders.push_back(std::move(loader));
  }
  raw->start(QThread::LowPriority);
}

// The previous track is kept, so it sounds on beneath the new one; without a playing track there
// is nothing to overlap and the call does nothing.
void TkvEngine::LoadNext(const TkvTrack& track) {
  if (Has(esReady | esLoaded | esPlaying) && !track.FileName().isEmpty()) LoadTrack(track, 0, true);
}

void TkvEngine::OnLoaderFinished(TkvTrackLoader* loader) {
  std::unique_ptr<TkvTrackLoader> owned;
  {
    QMutexLocker lock(&m_loaderLock);
    const auto it = std::find_if(m_loaders.begin(), m_loaders.end(), [loader](const auto& l) { return l.get() == loader; });
    if (it == m_loaders.end()) return;
    // Only the newest load, last in the list, ends the loading state. With a cancelled A and a
    // running B, A's finish leaves esLoading set and B's clears it.
    if (it + 1 == m_loaders.end()) m_state &= quint16(~esLoading);
    owned = std::move(*it);
    m_loaders.erase(it);
  }
  // The finished signal comes from the thread itself shortly before it ends, so its real end is
  // awaited before the loader is used and destroyed.
  owned->wait();
  if (!owned->Error().isEmpty()) {
    Log(QStringLiteral("Error! Trackloader failed with error: ") + owned->Error(), QStringLiteral("TrackLoader"));
    ShowError(owned->Error());
  }
  if (owned->Cancelled() || (m_state & esFinalizing)) return;  // the engine object goes with the loader
  // What the loader put into the playing track is announced before the new
  // channel, as every listener expects.
  QCoreApplication::sendPostedEvents(&PlayingTrack(), PM_CHANGED);
  QCoreApplication::sendPostedEvents(nullptr, PM_TRACKCHANGED);
  TkvObjectPtr<TkvCustomStreamEngine> engine = owned->TakeEngine();
  if (engine && engine->Channel() != 0) {
    const kva::Handle channel = engine->Channel();
    const int rate = engine->Info().SampleRate * m_speed / 100;
    const bool muted = m_state & esMuted;
    m_channels->Push(std::move(engine));
    TkvCustomStreamEngine* current = m_channels->Current();
    kva::ChannelSetAttributes(channel, rate, -1, -101);
    if (muted) current->Silence();
    // Sent before Play, so the cross-fader can silence the channel and the DSP chain can hook in
    // before the first sample sounds.
    SendToAll(PM_CHANNELNEW, qintptr(channel), m_channels->CurrentIndex());
    m_state |= esLoaded;
    if (owned->KeepPrevious()) m_state |= esKeepPrevious;
    else m_state &= quint16(~esKeepPrevious);
    Play();
    if (owned->StartPosition() != 0) Seek(owned->StartPosition());
    return;
  }
  // Read before Reset, which clears the playing track and its status with it.
  const QString status = PlayingTrack().StatusText();
  Log(QStringLiteral("Error! Loading stream failed for file: ") + owned->Track().FileName(), QStringLiteral("Engine"));
  Log(QStringLiteral("       Reported error: ") + status, QStringLiteral("Engine"));
  engine.reset();
  Reset();
  emit LoadFailed(owned->Track().FileName(), status);
}

void TkvEngine::Play() {
  if (!Has(esReady | esLoaded)) return;
  if (m_state & esPaused) {
    TogglePause();
    return;
  }
  // esKeepPrevious is set by a load that overlaps; otherwise the older track ends here.
  if (!(m_state & esKeepPrevious)) FreePrevious();
  TkvCustomStreamEngine* current = m_channels->Current();
  if (!current) return;
  current->Play();
  quint16 state = m_state;
  if (current->IsPlaying()) state |= esPlaying;
  state &= quint16(~esPaused);
  SetState(state);
}

void TkvEngine::TogglePause() {
  if (!Has(esReady | esLoaded | esPlaying)) return;
  TkvCustomStreamEngine* current = m_channels->Current();
  if (!current) return;
  if (m_state & esPaused) {
    // Muted: start again, but stay silent.
    if (m_state & esMuted) kva::ChannelPlay(current->Channel(), false);
    else current->Resume();
    SetState(m_state & quint16(~esPaused));
  } else {
    // A track still fading out would play on through the pause.
    FreePrevious();
    current->Pause();
    SetState(m_state | esPaused);
  }
}

// The channel stays loaded, so Play can start it again; Unload is what lets it go.
void TkvEngine::Stop() {
  CancelLoads();
  quint16 state = m_state;
  if (Has(esReady | esLoaded | esPlaying)) {
    FreePrevious();
    if (TkvCustomStreamEngine* current = m_channels->Current()) current->Stop();
    state = m_state & quint16(~(esStopAfterCurrent | esPlaying | esPaused | esKeepPrevious));
  }
  SetState(state);
}

void TkvEngine::ToggleStopAfterCurrent() {
  if (Has(esReady | esLoaded | esPlaying)) m_state ^= esStopAfterCurrent;
}

void TkvEngine::ToggleMute() {
  TkvCustomStreamEngine* current = m_channels->Current();
  if (!Has(esReady | esLoaded | esPlaying) || !current) {
    // With nothing playing only the flag changes; OnLoaderFinished silences the next channel
    // because of it.
    SetState(m_state ^ esMuted);
    return;
  }
  if (m_state & esMuted) {
    current->FadeIn();
    SetState(m_state & quint16(~esMuted));
  } else {
    FreePrevious();
    current->FadeOut();
    SetState(m_state | esMuted);
  }
}

void TkvEngine::Unload() {
  if (!Has(esReady | esLoaded)) return;
  m_channels->FreeCurrent();
  SetState(m_state & quint16(~(esLoaded | esPlaying | esPaused)));
}

void TkvEngine::Reset() {
  if (!(m_state & esReady)) return;
  Stop();
  Unload();
  PlayingTrack().Clear();
}

quint32 TkvEngine::Level() const {
  QMutexLocker lock(&m_snapshotLock);
  return m_level;
}

// The buffer needs room for all of m_spectrum; what it receives is the last snapshot, not a fresh
// reading.
void TkvEngine::CopySpectrum(float* buffer) const {
  QMutexLocker lock(&m_snapshotLock);
  std::copy(m_spectrum.begin(), m_spectrum.end(), buffer);
}

bool TkvEngine::CurrentIsCD() const { return qobject_cast<TkvCDEngine*>(m_channels->Current()) != nullptr; }

int TkvEngine::LoaderCount() const {
  QMutexLocker lock(&m_loaderLock);
  return int(m_loaders.size());
}

void TkvEngine::OnTimer(TkvMessage& message) {
  switch (message.WParam) {
    case TimerPosition:
      // Posted even when nothing plays; a position of 0 makes the cross-fader drop its level
      // check.
      PostToAll(PM_POSITION, Position(), 0);
      break;
    case TimerLoadTimeOut:
      CheckLoadTimeOuts();
      break;
    case TimerSnapshot:
      TakeSnapshot();
      break;
    default:
      break;
  }
}

void TkvEngine::CheckLoadTimeOuts() {
  QMutexLocker lock(&m_loaderLock);
  const qint64 now = Tick();
  for (std::size_t i = 0; i < m_loaders.size(); ++i) {
    TkvTrackLoader* loader = m_loaders[i].get();
    // m_loadTimeOut is in seconds, the ticks in milliseconds: with 20, a load is cancelled once
    // more than 20000 ms have passed.
    if (loader->Cancelled() || now - loader->StartTick() <= qint64(m_loadTimeOut) * 1000) continue;
    loader->Cancel();
    if (i + 1 == m_loaders.size()) {
      Reset();
      // Set after Reset, which would otherwise wipe the text.
      PlayingTrack().SetStatusText(QStringLiteral("Timeout while loading"));
      emit LoadFailed(loader->Track().FileName(), PlayingTrack().StatusText());
    }
  }
}

void TkvEngine::TakeSnapshot() {
  const qint64 now = Tick();
  if (now - m_lastSnapshot < 15) return;
  m_lastSnapshot = now;
  if ((m_state & esFinalizing) || !Has(esReady | esLoaded)) return;
  TkvCustomStreamEngine* current = m_channels->Current();
  if (!current) return;
  std::array<float, 256> fft{};
  quint32 level = 0;
  if (current->IsPlaying()) {
    if (!kva::ChannelGetFft(current->Channel(), fft.data())) fft.fill(0.0f);
    level = kva::ChannelGetLevel(current->Channel());
    // This value marks a failed reading, which is shown as silence rather than as full level.
    if (level == 0xFFFFFFFFu) level = 0;
  }
  // The layer is asked before the lock is taken, so readers wait only for the copying.
  QMutexLocker lock(&m_snapshotLock);
  std::copy_n(fft.begin(), SpectrumSize, m_spectrum.begin());
  m_level = level;
}

void TkvEngine::OnChannelEnd(TkvMessage&) {
  FreePrevious();
  // With the next track still loading, the ended one is unloaded at once; otherwise it stays
  // loaded and can be played again.
  if ((m_state & esLoading) && Has(esReady | esLoaded)) {
    m_channels->FreeCurrent();
    m_state &= quint16(~esLoaded);
  }
}

void TkvEngine::Finalize() {
  if (m_state & esReady) {
    // Set first, so that a load finishing from now on is dropped by OnLoaderFinished and no more
    // snapshots are taken.
    m_state |= esFinalizing;
    Reset();
    if (m_encoderLink) m_encoderLink->StopEncoding();
  }
  TKivoObject::Finalize();
}

TkvEngine& Engine() { return SingletonOf<TkvEngine>(); }
