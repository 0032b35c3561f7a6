"""Reference log-mel features for the audio tests, computed with numpy at build time.

usage: make_audio_goldens.py OUT_DIR

Writes WAV files (with Python's wave module), the numpy features of each (*.f32, little-endian
float32, mel band major) and audio_manifest.json describing every case.
"""

import json
import os
import sys
import wave

import numpy as np

N_FFT = 400
HOP = 160


def hann_periodic():
    k = np.arange(N_FFT, dtype=np.float64)
    return 0.5 - 0.5 * np.cos(2 * np.pi * k / N_FFT)


def slaney_mel_filters(n_mels):
    """Triangular filters between Slaney mel points equally spaced up to 8 kHz, area-normalised."""
    f_sp, min_log_hz = 200.0 / 3, 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = np.log(6.4) / 27.0

    def hz_to_mel(f):
        return f / f_sp if f < min_log_hz else min_log_mel + np.log(f / min_log_hz) / logstep

    def mel_to_hz(m):
        return np.where(m < min_log_mel, m * f_sp, min_log_hz * np.exp((m - min_log_mel) * logstep))

    mels = np.linspace(0.0, hz_to_mel(8000.0), n_mels + 2)
    hz = mel_to_hz(mels)
    bins = np.linspace(0, 8000.0, N_FFT // 2 + 1)
    lower, centre, upper = hz[:-2, None], hz[1:-1, None], hz[2:, None]
    rise = (bins[None, :] - lower) / (centre - lower)
    fall = (upper - bins[None, :]) / (upper - centre)
    return 2.0 / (upper - lower) * np.maximum(0.0, np.minimum(rise, fall))


def log_mel(samples, n_mels):
    x = np.asarray(samples, dtype=np.float64)
    n = len(x)
    frames = n // HOP
    if frames == 0:
        return np.zeros((n_mels, 0))
    # Reflection without repeating the edge sample, however far the frame reaches.
    h = 2 * n - 2
    pos = HOP * np.arange(frames)[:, None] - N_FFT // 2 + np.arange(N_FFT)[None, :]
    u = np.mod(pos, h)
    idx = np.where(u < n, u, h - u)
    spec = np.fft.rfft(x[idx] * hann_periodic()[None, :], axis=1)
    power = np.abs(spec) ** 2
    mel = slaney_mel_filters(n_mels) @ power.T
    logs = np.log10(np.maximum(mel, 1e-10))
    logs = np.maximum(logs, logs.max() - 8.0)
    return (logs + 4.0) / 4.0


def resample(samples, src, dst):
    """Windowed sinc, 32 taps, normalised by the sum of the weights."""
    x = np.asarray(samples, dtype=np.float64)
    if len(x) == 0 or src == dst:
        return x
    count = int(np.floor(len(x) * dst / src + 0.5))
    cutoff = min(dst / src, 1.0)
    t = (src / dst) * np.arange(count)
    j = np.floor(t)[:, None] + np.arange(-15, 17)[None, :]
    valid = (j >= 0) & (j < len(x))
    d = t[:, None] - j
    w = cutoff * np.sinc(cutoff * d) * np.sinc(d / 16.0) * valid
    vals = x[np.clip(j, 0, len(x) - 1).astype(np.int64)]
    return (w * vals).sum(1) / w.sum(1)


def speechy(seconds, rate, seed):
    """A gliding harmonic tone with bursts and noise: energy spread over the mel bands."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    f0 = 140 + 60 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 3 * t) ** 2
    sig = 0.25 * voice * envelope + 0.02 * rng.standard_normal(len(t))
    return np.clip(np.round(sig * 12000), -32768, 32767).astype(np.int16)


def write_wav(path, pcm, rate, channels=1):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.astype("<i2").tobytes())


def mono(pcm, channels):
    frames = pcm.reshape(-1, channels).astype(np.float32)
    return (frames.sum(1, dtype=np.float32) / np.float32(channels)) * np.float32(2.0**-15)


def fit(features, frames):
    n_mels, produced = features.shape
    if produced == frames:
        return features
    out = np.full((n_mels, frames), -1.5)
    keep = min(frames, produced)
    out[:, :keep] = features[:, :keep]
    return out


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    cases = []

    def add(name, pcm, rate, channels, n_mels, frames):
        path = os.path.join(out_dir, name + ".wav")
        write_wav(path, pcm, rate, channels)
        x = resample(mono(pcm, channels), rate, 16000)
        if frames == 3000:
            x = np.concatenate([x[:480000], np.zeros(max(0, 480000 - len(x)))])
        feats = fit(log_mel(x, n_mels), frames).astype("<f4")
        feats.tofile(os.path.join(out_dir, name + ".f32"))
        cases.append({"name": name, "n_mels": n_mels, "frames": frames})

    add("speech_3s_80", speechy(3, 16000, 1), 16000, 1, 80, 300)
    add("speech_2s_128", speechy(2, 16000, 2), 16000, 1, 128, 200)
    add("speech_10s_padded", speechy(10, 16000, 3), 16000, 1, 80, 3000)
    add("speech_cut_to_150", speechy(2, 16000, 4), 16000, 1, 80, 150)
    add("speech_padded_to_500", speechy(2, 16000, 5), 16000, 1, 128, 500)
    add("short_170", speechy(170 / 16000, 16000, 6), 16000, 1, 80, 1)
    add("short_450", speechy(450 / 16000, 16000, 7), 16000, 1, 80, 2)
    stereo = np.stack([speechy(1.5, 16000, 8), speechy(1.5, 16000, 9)], 1).reshape(-1)
    add("stereo_1_5s", stereo, 16000, 2, 80, 150)
    add("rate_44100", speechy(1, 44100, 10), 44100, 1, 80, 100)
    add("rate_8000", speechy(1.25, 8000, 11), 8000, 1, 80, 125)

    with open(os.path.join(out_dir, "audio_manifest.json"), "w") as f:
        json.dump({"cases": cases, "mel80": slaney_mel_filters(80).tolist()}, f)


if __name__ == "__main__":
    main()
