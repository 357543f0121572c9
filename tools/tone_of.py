#!/usr/bin/python3
"""Prints the pitch and level of a recording (16-bit WAV, e.g. from jack_rec), or says that it is
silent: how to hear, without speakers, what the virtual device played.   tone_of.py FILE.wav
dominant_hz() is the one pitch measure of the Python tools (the C++ tests measure the same way)."""
import sys
import wave

import numpy as np


def dominant_hz(x, rate, lo=100.0, hi=4000.0):
    """The strongest tone between lo and hi Hz: the Hann-windowed spectrum, zero-padded to a power
    of two, with the peak placed between its bins by a parabola through the log magnitudes of the
    peak bin and its neighbours (a plain window puts a tone between bins beside a null, where a
    dropout or sidebands can win)."""
    x = np.asarray(x, dtype=np.float64)
    if x.size < 2:
        return 0.0
    size = 1 << (x.size - 1).bit_length()
    spectrum = np.abs(np.fft.rfft(x * np.hanning(x.size), size))
    bin_hz = rate / size
    first = max(1, int(np.ceil(lo / bin_hz)))
    last = min(size // 2 - 1, int(np.floor(hi / bin_hz)))
    if first > last:
        return 0.0
    peak = first + int(np.argmax(spectrum[first:last + 1]))
    a, b, c = np.log(spectrum[peak - 1:peak + 2] + 1e-300)
    curve = a - 2 * b + c
    shift = 0.5 * (a - c) / curve if curve < 0 else 0.0
    return float((peak + shift) * bin_hz)


def main():
    with wave.open(sys.argv[1]) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        if w.getsampwidth() != 2:
            sys.exit("tone_of: 16-bit samples only (jack_rec -b 16)")
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(float)
    x = x.reshape(-1, channels)[:, 0] / 32768.0
    loud = np.nonzero(np.abs(x) > 0.003)[0]
    if not len(loud):
        print("silence")
        sys.exit(1)
    seg = x[loud[0]:loud[-1] + 1]
    rms = np.sqrt(np.mean(seg ** 2))
    print(f"{dominant_hz(seg, rate):.0f} Hz, {20 * np.log10(rms):.1f} dBFS, "
          f"sound from {loud[0] / rate:.2f} s to {loud[-1] / rate:.2f} s")


if __name__ == "__main__":
    main()
