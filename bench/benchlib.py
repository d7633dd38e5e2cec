"""Helpers shared by the benchmark scripts: their common options and scratch folder, the checks
for the programs they run, the environment that keeps kestpack's files in the scratch folder,
the page cache, and the sizes and bytes of generated data files.

Each script measures its processes its own way (see its docstring); this module measures nothing.
"""
import contextlib
import os
import shutil
import tempfile


def add_common_arguments(parser):
    """--build, --work and --keep, the same in every script."""
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build", default=os.path.join(repo, "build"))
    parser.add_argument("--work", default=None, help="scratch folder (default: a new temporary folder)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")


@contextlib.contextmanager
def scratch_folder(args, prefix):
    """The --work folder (made when missing, always kept), else a new temporary folder, removed at
    the end unless --keep."""
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix=prefix)
    os.makedirs(work, exist_ok=True)
    try:
        yield work
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)


def require_programs(programs, targets):
    """Stops the script unless every program of the build is there and the 7z command is on PATH."""
    for program in programs:
        if not os.access(program, os.X_OK):
            raise SystemExit("no %s: build %s first" % (program, targets))
    if not shutil.which("7z"):
        raise SystemExit("the 7z command is not on PATH")


def kestpack_env(work):
    """The environment in which kestpack keeps its registry, application data and temporary files
    below work."""
    env = dict(os.environ)
    for name, folder in (("KEST_REGISTRY_DIR", "registry"), ("KEST_LOCALAPPDATA", "appdata"), ("TMPDIR", "tmp")):
        env[name] = os.path.join(work, folder)
        os.makedirs(env[name], exist_ok=True)
    return env


def remove(path):
    """Removes a file or a folder; nothing when there is none."""
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def warm_page_cache(path):
    """Reads a file, or every file below a folder, so that the page cache holds it."""
    files = [path] if os.path.isfile(path) else (
        os.path.join(folder, name) for folder, _, names in os.walk(path) for name in names)
    for name in files:
        with open(name, "rb") as f:
            while f.read(1 << 20):
                pass


def file_sizes(rng, total, count, large, max_log2):
    """The sizes of count files adding up to total bytes: the given large ones, then the rest
    log-uniform between 1 KiB and 2**max_log2 bytes, scaled to what the large ones leave."""
    rest = total - sum(large)
    small = [int(2 ** rng.uniform(10, max_log2)) for _ in range(count - len(large))]
    scale = rest / sum(small)
    sizes = large + [max(1, int(s * scale)) for s in small]
    sizes[-1] += total - sum(sizes)
    return sizes


def write_data(f, rng, size, incompressible, pool):
    """size bytes into f: random ones, or text from pool starting at a random place (wrapping)."""
    if incompressible:
        f.write(os.urandom(size))
        return
    start, left = rng.randrange(len(pool)), size
    while left > 0:
        piece = pool[start:start + left]
        f.write(piece)
        left -= len(piece)
        start = 0
