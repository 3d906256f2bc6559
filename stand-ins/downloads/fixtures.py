"""The download fixtures: what the release and model hosts would serve, built byte for byte the
same on every run (fixed timestamps, owners and compression), laid out under the URL paths the
application asks for. Nothing here is large enough to be worth keeping in git.

    python3 fixtures.py OUT_DIR     builds them and prints "<sha256>  <url path>" per file

Another fixture is one more entry in FIXTURES: its URL path and a function giving its bytes."""
import gzip
import hashlib
import io
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]  # stand-ins/
FIXED_TIME = 1_700_000_000  # every timestamp inside an archive

LLAMA_ARCHIVE = "/ggml-org/llama.cpp/releases/download/b9949/llama-b9949-bin-macos-arm64.tar.gz"
EMBED_MODEL = "/gpustack/bge-m3-GGUF/resolve/main/bge-m3-Q4_K_M.gguf"
RERANK_MODEL = "/gpustack/bge-reranker-v2-m3-GGUF/resolve/main/bge-reranker-v2-m3-Q4_K_M.gguf"
SPEECH_MODEL = "/ggml-org/Voxtral-Mini-3B-2507-GGUF/resolve/main/Voxtral-Mini-3B-2507-Q4_K_M.gguf"
BUN_ZIP = "/oven-sh/bun/releases/download/bun-v1.2.21/bun-darwin-aarch64.zip"
LEGACY_BUN_ZIP = "/oven-sh/bun/releases/download/bun-v1.1.45/bun-darwin-aarch64.zip"
SPEECH_PROJECTOR = "/ggml-org/Voxtral-Mini-3B-2507-GGUF/resolve/main/mmproj-Voxtral-Mini-3B-2507-Q8_0.gguf"


def tar_gz(members):
    """members: [(name, bytes, mode)] -> a .tar.gz whose bytes depend on nothing but the members."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        folders = sorted({name.rsplit("/", 1)[0] for name, _, _ in members if "/" in name})
        for folder in folders:
            info = tarfile.TarInfo(folder)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, FIXED_TIME
            tar.addfile(info)
        for name, data, mode in sorted(members):
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.mtime = len(data), mode, FIXED_TIME
            tar.addfile(info, io.BytesIO(data))
    packed = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=packed, mtime=0, compresslevel=9) as gz:
        gz.write(raw.getvalue())
    return packed.getvalue()


def zip_file(members):
    """members: [(name, bytes, mode)] -> a .zip with fixed timestamps."""
    packed = io.BytesIO()
    with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in sorted(members):
            info = zipfile.ZipInfo(name, date_time=(2023, 11, 14, 22, 13, 20))
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return packed.getvalue()


def model(name, size):
    """A small stand-in model: the GGUF magic, then bytes derived from its name."""
    out = bytearray(b"GGUF")
    block = name.encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def llama_archive():
    server = (ROOT / "llama" / "llama-server").read_bytes()
    return tar_gz([
        ("llama-b9949/llama-server", server, 0o755),
        ("llama-b9949/libllama.dylib", b"stand-in library\n", 0o644),
        ("llama-b9949/LICENSE", b"MIT stand-in\n", 0o644),
    ])


def bun_zip(version):
    """The Bun release zip as the installs unpack it: bun-darwin-aarch64/bun, here the Bun stand-in."""
    bun = (ROOT / "bin" / "bun").read_bytes()
    return zip_file([
        ("bun-darwin-aarch64/bun", bun, 0o755),
        ("bun-darwin-aarch64/VERSION", (version + "\n").encode(), 0o644),
    ])


FIXTURES = {
    LLAMA_ARCHIVE: llama_archive,
    EMBED_MODEL: lambda: model("bge-m3", 256 * 1024),
    RERANK_MODEL: lambda: model("bge-reranker-v2-m3", 192 * 1024),
    SPEECH_MODEL: lambda: model("voxtral-mini-3b", 128 * 1024),
    SPEECH_PROJECTOR: lambda: model("voxtral-mini-3b-mmproj", 64 * 1024),
    BUN_ZIP: lambda: bun_zip("1.2.21"),
    LEGACY_BUN_ZIP: lambda: bun_zip("1.1.45"),
}


def build(out_dir):
    """Writes every fixture below out_dir; {url path: sha256 hex}."""
    digests = {}
    for url_path, make in FIXTURES.items():
        data = make()
        target = Path(out_dir) / url_path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        digests[url_path] = hashlib.sha256(data).hexdigest()
    return digests


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: fixtures.py OUT_DIR")
    for path, digest in build(sys.argv[1]).items():
        print(f"{digest}  {path}")
