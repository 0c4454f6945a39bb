#!/usr/bin/env python3
"""Random-weight speaker networks in PyTorch as the reference for our CPU ones.

  speaker_reference.py OUT_DIR [--weights-only]

Builds the segmentation network (SincNet, 4 bidirectional LSTM layers of 128,
two linear layers, 7-class log-softmax) and the ResNet34 speaker-embedding
network (Kaldi fbank, basic blocks, weighted statistics pooling, one linear
layer) from their published descriptions, with random weights under their
training names, and writes into OUT_DIR:

  segmentation/pytorch_model.bin   a training checkpoint as torch.save writes it
                                   (state_dict plus configuration records)
  segmentation-onnx/model.onnx     the same network as torch.onnx exports it
  embedding/pytorch_model.bin
  embedding-spread/pytorch_model.bin
                                   the same network with its projection's bias
                                   set to minus the projected mean statistics
                                   of a constructed meeting's one-second
                                   stretches, so that what tells them apart
                                   decides where their embeddings point
                                   (random weights otherwise put every
                                   stretch in one cluster)
  *.f32                            raw little-endian float32 inputs and outputs
  cases.json                       what each file holds
  hostile/pytorch_model.bin        a checkpoint whose pickle asks to run a command

--weights-only writes the two checkpoints and the segmentation export alone
(random-weight models to install). With --segmentation-class N (0 to 6) the
segmentation network says that powerset class of every frame, whatever it
hears: 0 finds nobody speaking, 1 one speaker all along.
"""
import dataclasses
import enum
import json
import math
import os
import sys
import types
from collections import OrderedDict

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

torch.manual_seed(7)
np.random.seed(7)
torch.set_num_threads(2)
OUT = sys.argv[1]
WEIGHTS_ONLY = "--weights-only" in sys.argv[2:]
FORCED_CLASS = None
if "--segmentation-class" in sys.argv[2:]:
    FORCED_CLASS = int(sys.argv[sys.argv.index("--segmentation-class") + 1])


# Configuration classes under the module path training checkpoints name, so the
# saved pickle refers to them as the published ones do.
def _task_module():
    for name in ("pyannote", "pyannote.audio", "pyannote.audio.core"):
        sys.modules.setdefault(name, types.ModuleType(name))
    m = types.ModuleType("pyannote.audio.core.task")

    class Problem(enum.Enum):
        BINARY_CLASSIFICATION = 0
        MONO_LABEL_CLASSIFICATION = 1

    class Resolution(enum.Enum):
        FRAME = 1
        CHUNK = 2

    @dataclasses.dataclass
    class Specifications:
        problem: Problem
        resolution: Resolution
        duration: float
        classes: list
        powerset_max_classes: int = 2

    for cls in (Problem, Resolution, Specifications):
        cls.__module__ = m.__name__
        cls.__qualname__ = cls.__name__
        setattr(m, cls.__name__, cls)
    sys.modules[m.__name__] = m
    return m


TASK = _task_module()


def save_checkpoint(model, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    task = TASK.Specifications(TASK.Problem.MONO_LABEL_CLASSIFICATION, TASK.Resolution.FRAME, 10.0,
                               ["speaker#1", "speaker#2", "speaker#3"])
    torch.save({"state_dict": OrderedDict(model.state_dict()),
                "pyannote.audio": {"versions": {"torch": torch.__version__}, "specifications": task},
                "hyper_parameters": {"sample_rate": 16000, "num_channels": 1}}, path)


def randomize(model, scale=0.3):
    with torch.no_grad():
        for name, p in model.named_parameters():
            p.copy_(torch.randn_like(p) * scale / math.sqrt(max(1, p[0].numel() if p.dim() > 1 else 1)))
            if "norm" in name and name.endswith("weight"):
                p.add_(1.0)


class SincFilters(nn.Module):
    def __init__(self):
        super().__init__()
        hz = 700 * (10 ** (np.linspace(2595 * np.log10(1 + 30 / 700), 2595 * np.log10(1 + 7900 / 700), 41) / 2595) - 1)
        self.low_hz_ = nn.Parameter(torch.tensor(hz[:-1], dtype=torch.float32).view(-1, 1))
        self.band_hz_ = nn.Parameter(torch.tensor(np.diff(hz), dtype=torch.float32).view(-1, 1))
        self.register_buffer("window_", torch.from_numpy(np.hamming(251)[:125]).float())
        self.register_buffer("n_", 2 * math.pi * torch.arange(-125, 0.0).view(1, -1) / 16000)

    def filters(self):
        low = 50 + torch.abs(self.low_hz_)
        high = torch.clamp(low + 50 + torch.abs(self.band_hz_), 50, 8000)
        band = (high - low)[:, 0]
        ft_low, ft_high = low @ self.n_, high @ self.n_
        cos_left = ((torch.sin(ft_high) - torch.sin(ft_low)) / (self.n_ / 2)) * self.window_
        sin_left = ((torch.cos(ft_low) - torch.cos(ft_high)) / (self.n_ / 2)) * self.window_
        cos_f = torch.cat([cos_left, 2 * band.view(-1, 1), torch.flip(cos_left, dims=[1])], dim=1)
        sin_f = torch.cat([sin_left, torch.zeros_like(band.view(-1, 1)), -torch.flip(sin_left, dims=[1])], dim=1)
        return torch.cat([cos_f / (2 * band[:, None]), sin_f / (2 * band[:, None])], dim=0).view(80, 1, 251)


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.filterbank = SincFilters()

    def forward(self, x):
        return F.conv1d(x, self.filterbank.filters(), stride=10)


class SincNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.wav_norm1d = nn.InstanceNorm1d(1, affine=True)
        self.conv1d = nn.ModuleList([Encoder(), nn.Conv1d(80, 60, 5), nn.Conv1d(60, 60, 5)])
        self.pool1d = nn.ModuleList([nn.MaxPool1d(3, stride=3) for _ in range(3)])
        self.norm1d = nn.ModuleList([nn.InstanceNorm1d(80, affine=True), nn.InstanceNorm1d(60, affine=True),
                                     nn.InstanceNorm1d(60, affine=True)])

    def forward(self, x):
        x = self.wav_norm1d(x)
        for c, (conv, pool, norm) in enumerate(zip(self.conv1d, self.pool1d, self.norm1d)):
            x = conv(x)
            if c == 0:
                x = torch.abs(x)
            x = F.leaky_relu(norm(pool(x)))
        return x


class PyanNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.sincnet = SincNet()
        self.lstm = nn.LSTM(60, 128, num_layers=4, batch_first=True, bidirectional=True)
        self.linear = nn.ModuleList([nn.Linear(256, 128), nn.Linear(128, 128)])
        self.classifier = nn.Linear(128, 7)

    def forward(self, x):
        out, _ = self.lstm(self.sincnet(x).transpose(1, 2))
        for lin in self.linear:
            out = F.leaky_relu(lin(out))
        return F.log_softmax(self.classifier(out), dim=-1)


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.shortcut = nn.Sequential()
        if stride != 1 or cin != cout:
            self.shortcut = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)))
        return F.relu(self.bn2(self.conv2(out)) + self.shortcut(x))


class ResNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(1, 32, 3, 1, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(32)
        cin, layers = 32, []
        for i, n in enumerate([3, 4, 6, 3]):
            planes = 32 << i
            blocks = []
            for j in range(n):
                blocks.append(BasicBlock(cin, planes, 2 if (j == 0 and i > 0) else 1))
                cin = planes
            layers.append(nn.Sequential(*blocks))
        self.layer1, self.layer2, self.layer3, self.layer4 = layers
        self.seg_1 = nn.Linear(5120, 256)

    def frames(self, fbank):
        x = fbank.permute(0, 2, 1).unsqueeze(1)
        x = F.relu(self.bn1(self.conv1(x)))
        return self.layer4(self.layer3(self.layer2(self.layer1(x))))

    def pool(self, x, weights):
        b, c, f, t = x.shape
        x = x.reshape(b, c * f, t)
        if weights is None:
            return torch.cat([x.mean(dim=-1), x.std(dim=-1, unbiased=True)], dim=-1)
        w = F.interpolate(weights[:, None], size=t, mode="nearest")  # (b, 1, t)
        v1 = w.sum(dim=2) + 1e-8
        mean = torch.sum(x * w, dim=2) / v1
        v2 = torch.square(w).sum(dim=2)
        var = torch.sum(torch.square(x - mean.unsqueeze(2)) * w, dim=2) / (v1 - v2 / v1 + 1e-8)
        return torch.cat([mean, torch.sqrt(var)], dim=1)


class Embedding(nn.Module):
    def __init__(self):
        super().__init__()
        self.resnet = ResNet()

    def forward(self, waveform, weights=None):
        fb = kaldi_fbank(waveform[0, 0]).unsqueeze(0)
        x = self.resnet.frames(fb)
        if weights is not None:
            x = x.expand(weights.shape[0], -1, -1, -1)
        return self.resnet.seg_1(self.resnet.pool(x, weights))


def kaldi_fbank(wave):
    """Kaldi's fbank as documented (25 ms / 10 ms, snip edges, DC removal,
    pre-emphasis 0.97, Hamming, 512-point power spectrum, 80 mel bins 20 Hz to
    Nyquist, log floored at float epsilon), then each bin's mean removed."""
    x = wave.double() * 32768
    n = 1 + (x.numel() - 400) // 160
    frames = x.as_strided((n, 400), (160, 1)).clone()
    frames -= frames.mean(dim=1, keepdim=True)
    frames = torch.cat([frames[:, :1] * (1 - 0.97), frames[:, 1:] - 0.97 * frames[:, :-1]], dim=1)
    frames *= torch.hamming_window(400, periodic=False, alpha=0.54, beta=0.46, dtype=torch.float64)
    power = torch.fft.rfft(F.pad(frames, (0, 112)), dim=1).abs() ** 2
    mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
    lo, hi = mel(20.0), mel(8000.0)
    delta = (hi - lo) / 81
    fmel = mel(np.arange(256) * 16000 / 512)
    banks = np.zeros((80, 257))
    for b in range(80):
        left, center, right = lo + b * delta, lo + (b + 1) * delta, lo + (b + 2) * delta
        banks[b, :256] = np.maximum(0, np.minimum((fmel - left) / (center - left), (right - fmel) / (right - center)))
    e = power @ torch.from_numpy(banks).T
    out = torch.log(torch.clamp(e, min=float(np.finfo(np.float32).eps)))
    return (out - out.mean(dim=0, keepdim=True)).float()


def speech_like(n, seed):
    """Voiced stretches (a pitch contour with harmonics, syllable envelope) and pauses."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000
    f0 = 120 + 30 * np.sin(2 * np.pi * 0.7 * t) + 10 * rng.standard_normal() 
    phase = 2 * np.pi * np.cumsum(f0) / 16000
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) * (np.sin(2 * np.pi * 0.23 * t) > -0.3)
    return (0.3 * voice * envelope + 0.003 * rng.standard_normal(n)).astype(np.float32)


def constructed_meeting(seconds, voices=3, turn_seconds=0):
    """Voices of their own pitch and brightness taking turns, as the C++ tests make them."""
    n = int(seconds * 16000)
    x = np.zeros(n)
    f0, tilt, rate = [105, 185, 290, 140], [1.0, 0.6, 1.6, 2.2], [2.9, 4.3, 1.7, 6.1]
    t, turn = 0, 0
    while t < n:
        v = turn % voices
        length = int((turn_seconds or 2.5 + 0.7 * (turn % 4)) * 16000)
        s = np.arange(min(length, n - t)) / 16000
        phase = np.cumsum(2 * np.pi * f0[v] * (1 + 0.04 * np.sin(2 * np.pi * 0.7 * s)) / 16000)
        y = sum(np.sin(k * phase) / k ** tilt[v] for k in range(1, 12))
        x[t:t + s.size] += 0.2 * y * (0.3 + 0.7 * np.abs(np.sin(2 * np.pi * rate[v] * s)))
        t += length + (-8000 if turn % 5 == 4 else 6000)
        turn += 1
    x = x.astype(np.float32)
    r = 7  # the same faint noise, from the same linear congruential generator
    for i in range(n):
        r = (r * 1664525 + 1013904223) & 0xFFFFFFFF
        x[i] += np.float32((int(r >> 20) - 2048) / 2048.0 * 0.004)
    return x


def write(name, array):
    np.ascontiguousarray(array, dtype=np.float32).tofile(os.path.join(OUT, name))
    return name


cases = {}
with torch.no_grad():
    seg = PyanNet().eval()
    randomize(seg)
    if FORCED_CLASS is not None:
        seg.classifier.weight.zero_()
        seg.classifier.bias.fill_(-10.0)
        seg.classifier.bias[FORCED_CLASS] = 10.0
    save_checkpoint(seg, os.path.join(OUT, "segmentation", "pytorch_model.bin"))
    os.makedirs(os.path.join(OUT, "segmentation-onnx"), exist_ok=True)
    torch.onnx.export(seg, torch.zeros(1, 1, 160000), os.path.join(OUT, "segmentation-onnx", "model.onnx"),
                      input_names=["input_values"], output_names=["logits"], opset_version=14,
                      dynamic_axes={"input_values": {0: "batch", 2: "samples"}, "logits": {0: "batch", 1: "frames"}})
    if WEIGHTS_ONLY:
        emb = Embedding().eval()
        randomize(emb, scale=1.0)
        save_checkpoint(emb, os.path.join(OUT, "embedding", "pytorch_model.bin"))
        sys.exit(0)
    inputs = [np.random.default_rng(1).standard_normal(160000).astype(np.float32) * 0.1, speech_like(160000, 2),
              speech_like(37000, 3)]
    cases["segmentation"] = []
    for i, x in enumerate(inputs):
        y = seg(torch.from_numpy(x).view(1, 1, -1))[0].numpy()
        cases["segmentation"].append({"input": write(f"seg_in{i}.f32", x), "samples": int(x.size),
                                      "output": write(f"seg_out{i}.f32", y), "frames": int(y.shape[0])})

    emb = Embedding().eval()
    randomize(emb, scale=1.0)
    with torch.no_grad():
        for m in emb.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.running_mean.copy_(torch.randn_like(m.running_mean) * 0.1)
                m.running_var.copy_(torch.rand_like(m.running_var) + 0.5)
    save_checkpoint(emb, os.path.join(OUT, "embedding", "pytorch_model.bin"))
    # One-second stretches of four voices taking three-second turns, as the C++ test cuts them.
    talk = torch.from_numpy(constructed_meeting(30, 4, 3))
    stats = torch.stack([emb.resnet.pool(emb.resnet.frames(kaldi_fbank(talk[i:i + 16000]).unsqueeze(0)), None)[0]
                         for i in range(0, talk.numel(), 16000)])
    spread = Embedding().eval()
    spread.load_state_dict(emb.state_dict())
    spread.resnet.seg_1.bias.copy_(-spread.resnet.seg_1.weight @ stats.mean(dim=0))
    save_checkpoint(spread, os.path.join(OUT, "embedding-spread", "pytorch_model.bin"))
    x = speech_like(160000, 4)
    fb = kaldi_fbank(torch.from_numpy(x))
    cases["fbank"] = {"input": write("fbank_in.f32", x), "samples": int(x.size),
                      "output": write("fbank_out.f32", fb.numpy()), "frames": int(fb.shape[0])}
    masks = np.zeros((2, 589), dtype=np.float32)
    masks[0, 40:300] = 1
    masks[1, 250:589] = 1
    masks[1, 400:420] = 0
    y = emb(torch.from_numpy(x).view(1, 1, -1), torch.from_numpy(masks)).numpy()
    cases["embedding"] = {"input": "fbank_in.f32", "samples": int(x.size),
                          "masks": write("emb_masks.f32", masks), "output": write("emb_out.f32", y)}
    short = speech_like(52345, 5)
    y = emb(torch.from_numpy(short).view(1, 1, -1)).numpy()
    cases["embedding_unmasked"] = {"input": write("emb_short_in.f32", short), "samples": int(short.size),
                                   "output": write("emb_short_out.f32", y)}


class Hostile:
    def __reduce__(self):
        return (os.system, ("touch " + os.path.join(OUT, "hostile", "ran"),))


os.makedirs(os.path.join(OUT, "hostile"), exist_ok=True)
torch.save({"state_dict": OrderedDict(x=torch.zeros(2)), "payload": Hostile()},
           os.path.join(OUT, "hostile", "pytorch_model.bin"))

with open(os.path.join(OUT, "cases.json"), "w") as f:
    json.dump(cases, f, indent=1)
