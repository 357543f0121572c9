/*
 * Turns incoming RTP packets into decoded frames on a track and sends NACK, PLI, REMB and receiver
 * reports back. A packet passes from _handle_rtp_packet through the statistics, RTX unwrapping,
 * loss detection and the jitter buffer into _decoder_queue; decoder_worker decodes it on its own
 * thread and posts the frames back to the loop. Receiver state is touched on the loop alone, and
 * the two queues are the link to the thread. receive must come before stop, and a stopped receiver
 * cannot be started again. _run_rtcp and the gap timer are tasks that run beside the packet path.
 */
#include "rtc/rtcrtpreceiver.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "rtc/lazy_text.h"
#include "rtc/rtp_utils.h"

namespace quorvel::rtc {

namespace {
// The 64-bit operand matters: shifting a 32-bit int by 32 is undefined.
constexpr int64_t kTimestampRange = int64_t{1} << 32;
}  // namespace

// --- NackGenerator ---------------------------------------------------------------------------

bool NackGenerator::add(const RtpPacket& packet) {
  // Comparisons are serial, so a wrap counts as progress. With max_seq 65534 and s 1, the numbers
  // 65535 and 0 become missing and max_seq becomes 1.
  const uint16_t s = packet.sequence_number;
  bool missed = false;

  // The first packet sets the starting point; numbers before it are not treated as lost.
  if (!max_seq) {
    max_seq = s;
    return missed;
  }

  if (uint16_gt(s, *max_seq)) {
    // Numbers more than the window below s would be dropped by truncate at once, so the gap
    // is filled from the window's lower edge at the earliest.
    uint16_t seq = uint16_add(*max_seq, 1);
    const uint16_t window_start = uint16_add(s, -RTP_HISTORY_SIZE);
    if (uint16_gt(window_start, seq)) seq = window_start;
    while (uint16_gt(s, seq)) {
      missing.insert(seq);
      missed = true;
      seq = uint16_add(seq, 1);
    }
    max_seq = s;
  } else {
    // A late or retransmitted packet fills its hole. For a duplicate, or a number already dropped
    // from the window, the erase does nothing.
    missing.erase(s);
  }

  truncate();
  return missed;
}

void NackGenerator::truncate() {
  if (!max_seq) return;
  const uint16_t min_seq = uint16_add(*max_seq, -RTP_HISTORY_SIZE);
  for (auto it = missing.begin(); it != missing.end();) {
    // The set is in numeric order, not serial order: after a wrap, old numbers near 65535 sort
    // behind new ones near 0. The scan therefore has to visit the whole set and cannot stop at the
    // first number inside the window.
    if (uint16_gt(min_seq, *it))
      it = missing.erase(it);
    else
      ++it;
  }
}

// --- StreamStatistics ------------------------------------------------------------------------

StreamStatistics::StreamStatistics(int64_t clockrate, const Clock* clock)
    : _clockrate(clockrate), _clock(clock) {}

void StreamStatistics::add(const RtpPacket& packet) {
  const uint16_t s = packet.sequence_number;
  const uint32_t ts = packet.timestamp;
  // Late packets and duplicates still count in packets_received, but they leave max_seq, the
  // cycles and the jitter alone.
  const bool in_order = !max_seq || uint16_gt(s, *max_seq);
  packets_received += 1;

  if (!base_seq) base_seq = s;
  if (!in_order) return;

  // Arrival is expressed in units of the RTP clock, so that it can be subtracted from timestamps
  // directly.
  const auto arrival = static_cast<int64_t>(current_time_seconds(_clock) * static_cast<double>(_clockrate));

  // A newer number that is numerically smaller means a wrap: 65535 followed by 2 adds one cycle.
  // This must be tested before max_seq is overwritten.
  if (max_seq && s < *max_seq) cycles += 65536;
  max_seq = s;

  // Packets that share a timestamp belong to one sampling instant, so their spacing says nothing
  // about jitter.
  if (_last_timestamp && ts != *_last_timestamp && packets_received > 1) {
    // The timestamp difference is taken modulo 2^32 as a signed value, so a wrap of the
    // sender's timestamp is an ordinary step.
    const int64_t ts_diff = static_cast<int32_t>(ts - *_last_timestamp);
    const int64_t diff = std::llabs((arrival - *_last_arrival) - ts_diff);
    // The RFC 3550 filter J += (|D| - J) / 16 in integers, with J kept times 16 and 8 added for
    // rounding. From 0, two differences of 160 give 160 and then 160 + 160 - 10 = 310, which
    // jitter() reads as 10 and 19.
    _jitter_q4 += diff - ((_jitter_q4 + 8) >> 4);
  }

  _last_arrival = arrival;
  _last_timestamp = ts;
}

// Works on the change since the last call, so a second caller would shorten the interval the
// receiver reports see. 100 expected and 90 received give (10 << 8) / 100 = 25. Duplicates can
// make the loss negative, which reads as 0. The expected count grows only when a packet is added,
// so the result stays below 256 and fits the report's byte.
int StreamStatistics::fraction_lost() {
  const int64_t expected = packets_expected();
  const int64_t expected_interval = expected - _expected_prior;
  _expected_prior = expected;
  const int64_t received_interval = packets_received - _received_prior;
  _received_prior = packets_received;
  const int64_t lost_interval = expected_interval - received_interval;
  if (expected_interval == 0 || lost_interval <= 0) return 0;
  return static_cast<int>((lost_interval << 8) / expected_interval);
}

// Needs at least one added packet, else both optionals are empty. With base 65534, maximum 2 and
// one cycle: 65536 + 2 - 65534 + 1 = 5.
int64_t StreamStatistics::packets_expected() const { return cycles + *max_seq - *base_seq + 1; }

// Negative when duplicates outnumber the losses.
int64_t StreamStatistics::packets_lost() const {
  return clamp_packets_lost(packets_expected() - packets_received);
}

// --- TimestampMapper -------------------------------------------------------------------------

int64_t TimestampMapper::map(uint32_t timestamp) {
  // The origin is 64 bits wide because wraps move it outside the 32-bit range. Origin 4294967000
  // followed by timestamp 704 is a step of +1000: the origin becomes -296 and the result is 704 +
  // 296 = 1000.
  if (!_origin) {
    _origin = timestamp;
  } else {
    // Serial comparison: only a step of less than half the range counts, in either direction.
    const int32_t step = static_cast<int32_t>(timestamp - *_last);
    if (timestamp < *_last && step > 0)
      *_origin -= kTimestampRange;  // wrapped forwards
    else if (timestamp > *_last && step < 0)
      *_origin += kTimestampRange;  // a late timestamp from before the wrap
  }
  _last = timestamp;
  int64_t result = static_cast<int64_t>(timestamp) - *_origin;
  // With origin 5000 and last result 3000, timestamp 1000 would give -4000. The origin moves to
  // -2000, the result stays 3000, and timestamp 1960 then maps to 3960.
  if (result < 0) {
    *_origin = static_cast<int64_t>(timestamp) - _last_result;
    result = _last_result;
  }
  _last_result = result;
  return result;
}

// --- Remote track and decoder thread ---------------------------------------------------------

namespace {

// Called from the loop and from decoder threads; the initialisation of a local static is
// thread-safe.
std::shared_ptr<spdlog::logger> module_logger() {
  static const auto logger = get_logger("aiortc.rtcrtpreceiver");
  return logger;
}


// The kind, once the transport is known not to be closed.
std::string open_on(const std::shared_ptr<RtpTransport>& transport, std::string kind) {
  // Runs in the initialiser of _kind, which is declared before _transport, so the constructor has
  // not yet moved the pointer away.
  if (transport->state() == "closed") throw InvalidStateError("");
  return kind;
}

bool can_conceal(const RTCRtpCodecParameters& codec) {
  std::string name = codec.name();
  // The cast to unsigned char is required: tolower is undefined for negative char values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "opus";
}

void set_thread_name(std::thread& thread, const std::string& name) {
  // The kernel keeps 15 characters.
  pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

}  // namespace


RemoteStreamTrack::RemoteStreamTrack(std::string kind, std::optional<std::string> id)
    : MediaStreamTrack(std::move(kind)) {
  if (id) _id = *id;
}

Awaitable<MediaFrame> RemoteStreamTrack::recv() {
  if (readyState() != "live") throw MediaStreamError();
  // The local copy keeps the queue alive while the coroutine is suspended.
  auto queue = _queue;
  std::optional<MediaFrame> frame = co_await queue->get();
  // Stopping the track makes later calls fail at the check above. Without it they would wait on a
  // queue that gets nothing after the end marker.
  if (!frame) {
    stop();
    throw MediaStreamError();
  }
  co_return std::move(*frame);
}

void decoder_worker(Loop& loop, std::shared_ptr<DecoderQueue> input, std::shared_ptr<FrameQueue> output,
                    DecoderFactory make_decoder) {
  const auto logger = module_logger();
  std::unique_ptr<Decoder> decoder;
  std::string codec_name;
  bool ended = false;  // the track got its end marker early, because no decoder could be made

  while (true) {
    std::optional<DecoderItem> item = input->get();
    if (!item) {
      // The lambda holds its own reference to the queue, as it may run after this thread has
      // ended. The test of ended keeps the marker from being posted twice.
      if (!ended) loop.call_soon_threadsafe([output] { output->put_nowait(std::nullopt); });
      break;
    }
    if (ended) continue;  // keep draining so the queue does not grow until the stop

    try {
      // One decoder is kept across items, since decoding depends on earlier frames; a change of
      // codec name replaces it. codec_name is set after make_decoder has succeeded.
      if (item->codec.name() != codec_name) {
        decoder.reset();
        decoder = make_decoder(item->codec);
        codec_name = item->codec.name();
      }
    } catch (...) {
      QLOG_DEBUG(logger, "x no decoder for {}: {}", item->codec.mimeType, error_text(std::current_exception()));
      loop.call_soon_threadsafe([output] { output->put_nowait(std::nullopt); });
      ended = true;
      continue;
    }

    try {
      EncodedFrame encoded{std::move(item->frame.data), item->frame.timestamp};
      // Frames go through the loop because FrameQueue may not be touched from this thread. The
      // lambda is mutable so that the frame can be moved out of it.
      for (auto& frame : item->concealed ? decoder->conceal(encoded) : decoder->decode(encoded))
        loop.call_soon_threadsafe(
            [output, f = std::move(frame)]() mutable { output->put_nowait(std::move(f)); });
    } catch (...) {
      // A peer can send a packet that does not decode; drop that frame and go on.
      QLOG_DEBUG(logger, "x decoding failed: {}", error_text(std::current_exception()));
    }
  }
  decoder.reset();
}

// --- RTCRtpReceiver: construction, start and stop --------------------------------------------

RTCRtpReceiver::RTCRtpReceiver(std::string kind, std::shared_ptr<RtpTransport> transport,
                               Environment environment)
    : _kind(open_on(transport, std::move(kind))),
      // One audio packet is one frame: released as it arrives, never held for the next one.
      _jitter_buffer(_kind == "audio" ? JitterBuffer(16, 0, false, true) : JitterBuffer(128, 0, true)),
      _remote_bitrate_estimator(_kind == "audio" ? nullptr : std::make_unique<RemoteBitrateEstimator>()),
      _transport(std::move(transport)),
      _logger(module_logger()),
      _env(std::move(environment)) {
  // Chosen once: enabling DEBUG later does not make an existing receiver log.
  _debug = _logger->should_log(spdlog::level::debug);
}

RTCRtpReceiver::~RTCRtpReceiver() {
  // A receiver must be stopped before it goes; at least never leave the thread joinable.
  // A pending gap timer finds the receiver gone and ends; it is cancelled only on its own
  // running loop (the loop may be gone already).
  _alive.reset();
  if (_gap_timer && Loop::current()) _gap_timer->cancel();
  _stop_decoder();
}

RTCRtpCapabilities RTCRtpReceiver::getCapabilities(const std::string& kind) { return get_capabilities(kind); }

// There is no co_await in the body, so no other loop work runs between the test of _started and
// its setting.
Awaitable<void> RTCRtpReceiver::receive(RTCRtpReceiveParameters parameters) {
  if (_started) co_return;

  // A codec without a payload type is filed under -1; of several with the same key the last one
  // stays.
  for (const auto& codec : parameters.codecs) _codecs.insert_or_assign(codec.payloadType.value_or(-1), codec);
  // Maps the RTX source to the media source it repairs, for the lookup in _handle_rtp_packet.
  for (const auto& encoding : parameters.encodings)
    if (encoding.rtx) _rtx_ssrc[encoding.rtx->ssrc] = encoding.ssrc;

  if (!_track) throw InvalidStateError("RTCRtpReceiver has no track");
  Loop& loop = get_running_loop();
  // The thread holds the loop by reference, so it has to be joined before the loop goes. The
  // queues are shared and may outlive the receiver.
  _decoder_thread.emplace(
      [&loop, input = _decoder_queue, output = _track->_queue] { decoder_worker(loop, input, output); });
  set_thread_name(*_decoder_thread, _kind + "-decoder");

  _transport->_register_rtp_receiver(this, parameters);
  _rtcp_task = create_task(loop, _run_rtcp());
  _started = true;
}

// Unregistering comes first, so that the transport brings no new packets while the rest is taken
// down. _started stays true, which turns a later receive into a no-op.
Awaitable<void> RTCRtpReceiver::stop() {
  if (!_started) co_return;
  _transport->_unregister_rtp_receiver(this);
  if (_gap_timer) _gap_timer->cancel();
  _stop_decoder();
  // The task must have begun before it is cancelled, or it would never set the exit event.
  co_await _rtcp_started.wait();
  _rtcp_task->cancel();
  co_await _rtcp_exited.wait();
}

// Reports and the registration go on until stop; only decoding ends here.
void RTCRtpReceiver::_handle_disconnect() { _stop_decoder(); }

// The marker queues behind the pending items, so join blocks the loop until those are decoded. The
// reset makes repeated calls harmless and tells the packet path to queue nothing more.
void RTCRtpReceiver::_stop_decoder() {
  if (!_decoder_thread) return;
  _decoder_queue->put(std::nullopt);
  _decoder_thread->join();
  _decoder_thread.reset();
}

// --- Incoming RTP ----------------------------------------------------------------------------

StreamStatistics* RTCRtpReceiver::_stream(uint32_t ssrc) {
  // The pointer refers into a vector and becomes invalid when another source is appended, so it
  // must not be kept across a co_await.
  for (auto& [key, stream] : _remote_streams)
    if (key == ssrc) return &stream;
  return nullptr;
}

const StreamStatistics* RTCRtpReceiver::remote_stream(uint32_t ssrc) const {
  for (const auto& [key, stream] : _remote_streams)
    if (key == ssrc) return &stream;
  return nullptr;
}

Awaitable<void> RTCRtpReceiver::_handle_rtp_packet(RtpPacket packet, int64_t arrival_time_ms) {
  _log_debug("< {}", lazy([&] { return packet.to_string(); }));
  // Packets dropped here leave no trace in the statistics or the list of sources.
  if (!_enabled) co_return;

  if (_remote_bitrate_estimator && packet.extensions.abs_send_time) {
    auto remb = _remote_bitrate_estimator->add(arrival_time_ms, *packet.extensions.abs_send_time,
                                               packet.payload.size() + packet.padding_size, packet.ssrc);
    if (remb && _rtcp_ssrc) {
      RtcpPsfbPacket rtcp_packet;
      rtcp_packet.fmt = RTCP_PSFB_APP;
      rtcp_packet.ssrc = *_rtcp_ssrc;
      // REMB concerns the sources listed in its body, so the media source field is zero.
      rtcp_packet.media_ssrc = 0;
      rtcp_packet.fci = pack_remb_fci(remb->first, remb->second);
      co_await _send_rtcp(std::move(rtcp_packet));
    }
  }

  // The test has to precede the assignment below, which creates the entry; the other way round
  // nothing would reach _active_order.
  if (!_active_ssrc.count(packet.ssrc)) _active_order.push_back(packet.ssrc);
  _active_ssrc[packet.ssrc] = current_datetime(_env.clock);

  auto codec_it = _codecs.find(packet.payload_type);
  if (codec_it == _codecs.end()) {
    _log_debug("x RTP packet with unknown payload type {}", static_cast<int>(packet.payload_type));
    co_return;
  }
  // A copy, because an RTX packet replaces it with the codec of its original.
  RTCRtpCodecParameters codec = codec_it->second;

  StreamStatistics* stream = _stream(packet.ssrc);
  if (!stream) {
    _remote_streams.emplace_back(packet.ssrc, StreamStatistics(codec.clockRate, _env.clock));
    stream = &_remote_streams.back().second;
  }
  // Counted before unwrapping, so an RTX source has statistics and report blocks of its own.
  // Adding right after creation also guarantees the base_seq and max_seq that packets_expected
  // reads.
  stream->add(packet);

  if (is_rtx(codec)) {
    auto original = _rtx_ssrc.find(packet.ssrc);
    if (original == _rtx_ssrc.end()) {
      _log_debug("x RTX packet from unknown SSRC {}", packet.ssrc);
      co_return;
    }
    // An RTX payload begins with the two-byte original sequence number.
    if (packet.payload.size() < 2) co_return;

    const std::optional<int64_t> apt = codec.parameters.get_int("apt");
    auto base = apt ? _codecs.find(static_cast<int>(*apt)) : _codecs.end();
    if (base == _codecs.end()) {
      _log_debug("x RTX packet with unknown apt {}", apt ? std::to_string(*apt) : std::string("(none)"));
      co_return;
    }
    codec = base->second;
    // From here on the packet counts as the original, so a retransmission can clear its number
    // from missing and yield a round trip sample.
    packet = unwrap_rtx(packet, base->first, original->second);
  }

  const double now = _now_s();
  // Must run before the cleanup below: once add has taken the number out of missing, the cleanup
  // deletes its request time and the sample would be lost.
  _note_round_trip(packet.sequence_number, now);
  if (_nack_generator.add(packet)) {
    // A new gap requests everything still missing again, not just the new numbers.
    std::vector<uint16_t> lost(_nack_generator.missing.begin(), _nack_generator.missing.end());
    // try_emplace keeps the time of the first request. If 101 was asked for at 1.00 s and again at
    // 1.05 s, its round trip still counts from 1.00.
    for (uint16_t seq : lost) _nack_sent_at.try_emplace(seq, now);
    co_await _send_rtcp_nack(packet.ssrc, std::move(lost));
  }
  // Numbers that left the window are not waited for any more.
  for (auto it = _nack_sent_at.begin(); it != _nack_sent_at.end();)
    it = _nack_generator.missing.count(it->first) ? std::next(it) : _nack_sent_at.erase(it);

  try {
    // An empty payload still goes into the jitter buffer, so its sequence number does not look
    // lost there.
    packet._data = packet.payload.empty() ? Bytes{} : depayload(codec, packet.payload);
  } catch (const ValueError& e) {
    _log_debug("x RTP payload parsing failed: {}", e.what());
    co_return;
  }

  const int64_t late_before = _jitter_buffer.late_count();
  auto [pli_flag, encoded_frame] = _jitter_buffer.add(packet, now);
  if (pli_flag) co_await _send_rtcp_pli(packet.ssrc);
  if (_jitter_buffer.late_count() != late_before)
    _log_debug("x RTP packet {} came after its gap was given up", packet.sequence_number);

  if (_jitter_buffer.frame_per_packet()) {
    // Remembered for the gap timer, which releases frames without a packet at hand.
    _audio_codec = codec;
    if (encoded_frame) _hand_over(codec, std::move(*encoded_frame));
    // Needed even when add gave no frame, as this packet may have revealed a gap that needs a
    // timer.
    _release_audio(now);
  } else if (encoded_frame && _decoder_thread) {
    encoded_frame->timestamp = _timestamp_mapper.map(static_cast<uint32_t>(encoded_frame->timestamp));
    _decoder_queue->put(DecoderItem{codec, std::move(*encoded_frame)});
  }
}

// --- Audio loss: the bounded wait, concealment -----------------------------------------------

double RTCRtpReceiver::_now_s() const {
  // Monotonic time, so that setting the wall clock neither stretches nor cuts a wait.
  const Clock& clock = _env.clock ? *_env.clock : system_clock();
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

std::optional<double> RTCRtpReceiver::round_trip_time() const {
  // The longer of the two: a reordered packet can make a NACK's answer look quicker than the
  // path is.
  const std::optional<double> other = _round_trip_source ? _round_trip_source() : std::nullopt;
  if (_rtt && other) return std::max(*_rtt, *other);
  return _rtt ? _rtt : other;
}

double RTCRtpReceiver::gap_wait() const {
  const std::optional<double> rtt = round_trip_time();
  if (!rtt) return GAP_WAIT_MAX_S;
  // A round trip of 0.03 s gives 0.08 s; 0.005 s is raised to 0.04 s and 0.1 s is cut to 0.12 s.
  return std::clamp(2 * *rtt + 0.02, GAP_WAIT_MIN_S, GAP_WAIT_MAX_S);
}

void RTCRtpReceiver::_note_round_trip(uint16_t sequence_number, double now) {
  // A number that was asked for and has come: the time since the request is one round trip
  // (or less, for a packet that was only reordered).
  auto it = _nack_sent_at.find(sequence_number);
  if (it == _nack_sent_at.end()) return;
  const double sample = std::max(0.0, now - it->second);
  // Erased so that a duplicate does not give a second sample.
  _nack_sent_at.erase(it);
  // Smoothed: 0.1 s and a sample of 0.2 s give 0.085 + 0.03 = 0.115 s.
  _rtt = _rtt ? 0.85 * *_rtt + 0.15 * sample : sample;
}

void RTCRtpReceiver::_release_audio(double now) {
  if (!_audio_codec) return;
  // Giving up one gap can free frames and expose the next gap, so the steps repeat until no gap is
  // left or its wait is still running.
  while (true) {
    while (auto frame = _jitter_buffer.pop_frame()) _hand_over(*_audio_codec, std::move(*frame));
    const std::optional<double> since = _jitter_buffer.gap_since();
    if (!since) return;
    // Worked out afresh on each pass, so a new round trip sample moves the deadline of a gap
    // already being waited for. A timer that then wakes too early arms another for the rest.
    const double due = *since + gap_wait();
    // A timer wakes at its due time, give or take the clock's rounding.
    if (now + 1e-6 < due) {
      if (!_gap_timer_armed) {
        _gap_timer_armed = true;
        _gap_timer = create_task(get_running_loop(), _run_gap_timer(due - now));
      }
      return;
    }
    const int skipped = _jitter_buffer.skip_gap();
    if (skipped == 0) return;  // cannot happen while a gap is known; never spin on it
    _log_debug("- gave up {} missing packet(s)", skipped);
  }
}

void RTCRtpReceiver::_hand_over(const RTCRtpCodecParameters& codec, JitterFrame frame) {
  const auto timestamp = static_cast<uint32_t>(frame.timestamp);
  const std::optional<uint32_t> previous = _last_handed_timestamp;
  // Recorded even without a decoder thread; the previous value is needed below to space the
  // concealed frames.
  _last_handed_timestamp = timestamp;
  if (!_decoder_thread) return;

  auto put = [this](DecoderItem item) {
    if (_env.on_decoder_item) _env.on_decoder_item(item);
    _decoder_queue->put(std::move(item));
  };
  const int missing = frame.missing_before;
  if (missing > 0 && missing <= MAX_CONCEALED_FRAMES && previous && can_conceal(codec)) {
    // The lost frames sit evenly between the previous frame and this one.
    const int64_t step = static_cast<int32_t>(timestamp - *previous) / (missing + 1);
    // A timestamp that stood still or went back leaves no room for lost frames; the packet itself
    // is still queued.
    if (step > 0) {
      // Counting down gives rising timestamps, the order in which the mapper and the decoder
      // should see them.
      for (int j = missing; j >= 1; --j) {
        JitterFrame lost;
        // Only the frame right before this packet can be in its redundancy.
        if (j == 1) lost.data = frame.data;
        lost.timestamp = _timestamp_mapper.map(timestamp - static_cast<uint32_t>(step * j));
        put(DecoderItem{codec, std::move(lost), true});
        ++_concealed_count;
      }
    }
  }
  frame.timestamp = _timestamp_mapper.map(timestamp);
  frame.missing_before = 0;
  put(DecoderItem{codec, std::move(frame)});
}

Awaitable<void> RTCRtpReceiver::_run_gap_timer(double delay) {
  // Taken before the wait, because the receiver may be destroyed during it; until the check after
  // the wait no member may be used.
  const std::weak_ptr<bool> alive = _alive;
  try {
    if (_env.gap_sleep)
      co_await _env.gap_sleep(delay);
    else
      co_await sleep(delay);
  } catch (...) {
    // _gap_timer_armed stays true, so no further timer can be armed after stop.
    co_return;  // cancelled by stop
  }
  if (alive.expired()) co_return;
  // Cleared first, or _release_audio could not arm a timer for the next gap.
  _gap_timer_armed = false;
  _release_audio(_now_s());
}

// --- RTCP ------------------------------------------------------------------------------------

Awaitable<void> RTCRtpReceiver::_run_rtcp() {
  _log_debug("- RTCP started");
  _rtcp_started.set();

  std::exception_ptr failure;
  try {
    while (true) {
      const double interval = 0.5 + random_uniform(_env.random);
      if (_env.sleep)
        co_await _env.sleep(interval);
      else
        co_await sleep(interval);

      std::vector<RtcpReceiverInfo> reports;
      // Nothing in this loop suspends, so _remote_streams cannot grow while it is walked.
      for (auto& [ssrc, stream] : _remote_streams) {
        uint32_t lsr = 0;
        uint32_t dlsr = 0;
        if (auto it = _lsr.find(ssrc); it != _lsr.end()) {
          lsr = it->second;
          const double delay = current_time_seconds(_env.clock) - _lsr_time.at(ssrc);
          // In units of 1/65536 s: 1.5 s becomes 98304. The upper bound keeps the product within
          // 32 bits.
          if (delay > 0 && delay < 65536) dlsr = static_cast<uint32_t>(delay * 65536);
        }
        RtcpReceiverInfo info;
        info.ssrc = ssrc;
        info.fraction_lost = static_cast<uint8_t>(stream.fraction_lost());
        info.packets_lost = static_cast<int32_t>(stream.packets_lost());
        // Wraps sit in the upper 16 bits and the number in the lower: one cycle and number 2 give
        // 65538.
        info.highest_sequence = static_cast<uint32_t>(stream.cycles + *stream.max_seq);
        info.jitter = static_cast<uint32_t>(stream.jitter());
        info.lsr = lsr;
        info.dlsr = dlsr;
        reports.push_back(info);
      }

      if (_rtcp_ssrc && !reports.empty()) {
        RtcpRrPacket rr;
        rr.ssrc = *_rtcp_ssrc;
        rr.reports = std::move(reports);
        co_await _send_rtcp(std::move(rr));
      }
    }
  } catch (...) {
    // Cancellation is the normal end; another error is kept and rethrown after the exit event is
    // set.
    if (!is_cancellation(std::current_exception())) failure = std::current_exception();
  }

  if (!failure) _log_debug("- RTCP finished");
  // Set on every way out, so that stop never waits for ever.
  _rtcp_exited.set();
  if (failure) std::rethrow_exception(failure);
}

Awaitable<void> RTCRtpReceiver::_handle_rtcp_packet(AnyRtcpPacket packet) {
  _log_debug("< {}", lazy([&] { return to_string(packet); }));

  if (const auto* sr = std::get_if<RtcpSrPacket>(&packet)) {
    _stats->add(std::make_shared<RTCRemoteOutboundRtpStreamStats>(
        current_datetime(_env.clock), "remote-outbound-rtp", "remote-outbound-rtp_" + identity_number(this),
        sr->ssrc, _kind, _transport->_stats_id(), sr->sender_info.packet_count, sr->sender_info.octet_count,
        datetime_from_ntp(sr->sender_info.ntp_timestamp)));
    // The middle 32 bits of the NTP time, as a report block echoes them: 0x0123456789ABCDEF gives
    // 0x456789AB. The arrival time must be stored along with it, since _run_rtcp reads it with
    // at().
    _lsr[sr->ssrc] = static_cast<uint32_t>((sr->sender_info.ntp_timestamp >> 16) & 0xFFFFFFFFu);
    _lsr_time[sr->ssrc] = current_time_seconds(_env.clock);
  } else if (std::holds_alternative<RtcpByePacket>(packet)) {
    // Frames already queued are still decoded, then the track ends for good.
    _stop_decoder();
  }
  co_return;
}

Awaitable<void> RTCRtpReceiver::_send_rtcp(AnyRtcpPacket packet) {
  _log_debug("> {}", lazy([&] { return to_string(packet); }));
  Bytes data = serialize(packet);
  // Holds the transport for the whole send, even if setTransport replaces it meanwhile.
  auto transport = _transport;
  try {
    co_await transport->_send_rtp(std::move(data));
  } catch (const ConnectionError&) {
    // Not connected, closed or broken: the packet is lost.
  }
}

Awaitable<void> RTCRtpReceiver::_send_rtcp_nack(uint32_t media_ssrc, std::vector<uint16_t> lost) {
  if (!_rtcp_ssrc) co_return;
  RtcpRtpfbPacket packet;
  packet.fmt = RTCP_RTPFB_NACK;
  packet.ssrc = *_rtcp_ssrc;
  packet.media_ssrc = media_ssrc;
  packet.lost = lost;
  co_await _send_rtcp(std::move(packet));
  // Counts requested numbers, not NACK packets, and repeats count again.
  _nack_count += static_cast<int64_t>(lost.size());
}

Awaitable<void> RTCRtpReceiver::_send_rtcp_pli(uint32_t media_ssrc) {
  if (!_rtcp_ssrc) co_return;
  RtcpPsfbPacket packet;
  packet.fmt = RTCP_PSFB_PLI;
  packet.ssrc = *_rtcp_ssrc;
  packet.media_ssrc = media_ssrc;
  co_await _send_rtcp(std::move(packet));
}

// --- Statistics and sources ------------------------------------------------------------------

Awaitable<std::shared_ptr<RTCStatsReport>> RTCRtpReceiver::getStats() {
  // The NACK count belongs to the receiver as a whole, so each source's entry carries the same
  // total.
  for (const auto& [ssrc, stream] : _remote_streams) {
    _stats->add(std::make_shared<RTCInboundRtpStreamStats>(
        current_datetime(_env.clock), "inbound-rtp", "inbound-rtp_" + identity_number(this), ssrc, _kind,
        _transport->_stats_id(), stream.packets_received, stream.packets_lost(), stream.jitter(),
        _nack_count));
  }
  _stats->update(_transport->_get_stats());
  co_return _stats;
}

std::vector<RTCRtpSynchronizationSource> RTCRtpReceiver::getSynchronizationSources() const {
  const DateTime cutoff = current_datetime(_env.clock) - std::chrono::seconds(10);
  std::vector<RTCRtpSynchronizationSource> sources;
  for (uint32_t ssrc : _active_order) {
    // Entries are not removed: a source silent for over 10 seconds is left out, and regains its
    // old place when heard again.
    const DateTime& when = _active_ssrc.at(ssrc);
    if (when >= cutoff) sources.push_back(RTCRtpSynchronizationSource{when, ssrc});
  }
  return sources;
}

}  // namespace quorvel::rtc
