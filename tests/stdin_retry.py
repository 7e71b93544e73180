"""Standard input that another process made non-blocking, and that has no data yet when the
program first reads it, is waited on: both `mivo run` and a built program read the line that
comes later instead of taking the empty pipe for the end of input."""
import fcntl, os, subprocess, sys, tempfile, time

mivo = sys.argv[1]
folder = tempfile.mkdtemp(prefix="mivo-stdin-")
source = os.path.join(folder, "main.mivo")
with open(source, "w") as f:
    f.write('n: int = prompt()\nprint(n * 2)\n')
exe = os.path.join(folder, "built")
subprocess.run([mivo, "build", source, "-o", exe], check=True)
failed = 0
for command in ([mivo, "run", source], [exe]):
    read, write = os.pipe()
    fcntl.fcntl(read, fcntl.F_SETFL, fcntl.fcntl(read, fcntl.F_GETFL) | os.O_NONBLOCK)
    proc = subprocess.Popen(command, stdin=read, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(read)
    time.sleep(0.3)
    os.write(write, b"21\n")
    os.close(write)
    out, err = proc.communicate(timeout=20)
    if out != b"42\n" or proc.returncode != 0:
        print("FAIL", command[-1], out, err, proc.returncode)
        failed += 1
print("%d passed, %d failed" % (2 - failed, failed))
sys.exit(1 if failed else 0)
