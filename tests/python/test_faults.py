"""Captures facing cameras that stall, never answer or are not there."""
import logging
import socket
import subprocess
import sys
import threading
import time

import pytest

import media


def test_stalled_camera_reconnects_while_its_sibling_in_another_thread_goes_on(
        rtsp_server, fault_proxy, caplog):
    caplog.set_level(logging.INFO, logger="media")
    proxy = fault_proxy(rtsp_server.port, "--fault", "freeze", "--only", "/h264_slices4")
    base = f"rtsp://127.0.0.1:{proxy.port}"
    with media.Capture(f"{base}/h264", delivery=media.Delivery.EVERY_IMAGE, queue_capacity=1000,
                       name="sibling") as sibling, \
            media.Capture(f"{base}/h264_slices4", name="stalling") as stalling:
        sibling_frames = []

        def read_sibling():
            until = time.monotonic() + 8
            while time.monotonic() < until:
                frame = sibling.read_frame(timeout=1)
                if frame is None:
                    return
                sibling_frames.append(frame)

        reading = threading.Thread(target=read_sibling)
        reading.start()
        before = stalling.read_frame(timeout=5)
        assert before is not None
        proxy.strike()
        after = None
        until = time.monotonic() + 10
        while time.monotonic() < until and (after is None or after.reconnections == 0):
            after = stalling.read_frame(timeout=1)
        reading.join(10)
        assert not reading.is_alive()
        assert stalling.reconnections == 1
        assert sibling.stats().failed_reads == 0

    assert after is not None and after.reconnections == 1
    assert after.sequence > before.sequence
    messages = [record.getMessage() for record in caplog.records]
    assert "[stalling] reconnect successful" in messages
    # The sibling went on without a gap: every picture, each 40 ms after the one before.
    sequences = [frame.sequence for frame in sibling_frames]
    assert sequences == list(range(sequences[0], sequences[0] + len(sequences)))
    steps = [b.pts - a.pts for a, b in zip(sibling_frames, sibling_frames[1:])]
    assert all(abs(step - 0.04) < 0.002 for step in steps)
    assert len(sibling_frames) > 150  # eight seconds at 25 pictures a second


# Two captures, frames waiting in both; two threads read their first frames at the same
# moment. The script never imports numpy: the module's first arrays do.
FIRST_ARRAYS_AT_ONCE = """
import sys, threading
import media
captures = [media.Capture(url, delivery=media.Delivery.EVERY_IMAGE) for url in sys.argv[1:]]
sys.stdin.readline()  # frames have queued; the second camera stalls now
start = threading.Barrier(len(captures))
frames = [0] * len(captures)
def read(index):
    start.wait()
    while frames[index] < 100 and captures[index].read(timeout=1)[0]:
        frames[index] += 1
threads = [threading.Thread(target=read, args=(i,)) for i in range(len(captures))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(*frames)
"""


def test_threads_read_first_frames_at_once_when_numpy_was_never_imported(rtsp_server, fault_proxy):
    proxy = fault_proxy(rtsp_server.port, "--fault", "freeze", "--only", "/h264_slices4")
    base = f"rtsp://127.0.0.1:{proxy.port}"
    script = subprocess.Popen([sys.executable, "-c", FIRST_ARRAYS_AT_ONCE, f"{base}/h264_25fps_gop1",
                               f"{base}/h264_slices4"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(3)
        proxy.strike()
        out, _ = script.communicate("go\n", timeout=30)
    finally:
        script.kill()
    live, stalled = (int(count) for count in out.split())
    assert live == 100
    assert 0 < stalled < 100  # what had come before the stall


def count_for(seconds):
    """Pure Python work, which needs the GIL throughout: iterations done in `seconds`."""
    count = 0
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        count += 1
    return count


def test_read_waiting_on_an_opening_camera_lets_threads_run_and_close_ends_it_at_once(start_server):
    silent = start_server("misbehaving_server.py", "--mode", "silent")
    cap = media.Capture(f"rtsp://127.0.0.1:{silent.port}/live", wait=False)
    try:
        alone = count_for(0.25)
        result = []
        waiting = threading.Thread(target=lambda: result.append(cap.read()))
        waiting.start()
        beside_the_read = count_for(0.25)
        assert waiting.is_alive() and cap.state == media.State.OPENING
        assert beside_the_read > alone / 10, (beside_the_read, alone)

        asked = time.monotonic()
        cap.close()
        took = time.monotonic() - asked
        waiting.join(1)
        assert took < 0.1
        assert not waiting.is_alive() and result == [(False, None)]
        with pytest.raises(media.OpenError):
            cap.wait_opened(1)
    finally:
        cap.close()


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_dead_address_raises_open_error_within_3_s_without_the_password(start_server, caplog):
    caplog.set_level(logging.INFO, logger="media")
    silent = start_server("misbehaving_server.py", "--mode", "silent")
    for port, words, code in ((silent.port, "Connection timed out", -110),
                              (closed_port(), "Connection refused", -111)):
        started = time.monotonic()
        with pytest.raises(media.OpenError) as raised:
            media.Capture(f"rtsp://viewer:secret-word@127.0.0.1:{port}/live")
        assert time.monotonic() - started < 3
        assert str(raised.value) == f"cannot open rtsp://viewer:***@127.0.0.1:{port}/live: {words}"
        assert raised.value.code == code
    for address in ("", None, 554):
        with pytest.raises(ValueError):
            media.Capture(address)
    assert caplog.records
    assert not any("secret-word" in str(raised.value) + record.getMessage() for record in caplog.records)


def test_retry_waits_for_a_camera_that_comes_up_after_the_capture(start_server):
    port = closed_port()
    with media.Capture(f"rtsp://127.0.0.1:{port}/h264", retry=True) as cap:
        assert cap.state == media.State.RECONNECTING and "Connection refused" in cap.failure
        time.sleep(3)
        start_server("rtsp_server.py", "--port", str(port))
        up = time.monotonic()
        assert cap.read(timeout=5)[0]
        # A try each second, then the open and the first keyframe of a stream started anew.
        assert time.monotonic() - up < 1.5
