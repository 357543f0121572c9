#!/usr/bin/python3
"""Prints the pitch and level of a recording (16-bit WAV, e.g. from jack_rec), or says that it is
silent: how to hear, without speakers, what the virtual device played.   tone_of.py FILE.wav"""
import sys
import wave

import numpy as np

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
spectrum = np.abs(np.fft.rfft(seg * np.hanning(len(seg))))
freqs = np.fft.rfftfreq(len(seg), 1 / rate)
rms = np.sqrt(np.mean(seg ** 2))
print(f"{freqs[spectrum.argmax()]:.0f} Hz, {20 * np.log10(rms):.1f} dBFS, "
      f"sound from {loud[0] / rate:.2f} s to {loud[-1] / rate:.2f} s")
