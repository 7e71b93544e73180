// The worker-thread pool of built programs: large products split their rows among the calling
// thread and workers that live until the process ends. One job at a time; the record mivo_qjob
// holds it. The calling thread publishes a job with one locked exchange-add on the word at
// jGen, which holds the job's generation and its number of threads together (generation << 8 |
// threads): a worker reads that word once, so the thread count it compares its number with is
// always the one of the generation it saw. (Kept in two words, a worker held up between
// reading them could pair an old generation with the next job's count and count that job down
// twice, letting the product end while another worker still writes.)
#include "codegen/runtime/numeric.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

constexpr int32_t kSpins = 50000;

// One step of a spin loop whose counter is the frame slot: on to prefix_spun when it runs out,
// else back to prefix_spin, giving the processor away every 256 steps.
void spinStep(runtime& rt, const std::string& prefix, Slot slot) {
    Text& t = rt.p->Text;
    decSlot(t, slot, rax);
    t.Jcc(Cond::E, prefix + "_spun");
    t.AndImm(rax, 255);
    t.Jcc(Cond::NE, prefix + "_spin");
    rt.call("os_yield");
    t.Jmp(prefix + "_spin");
    t.Label(prefix + "_spun");
}

void qpar(runtime& rt) {
    Text& t = rt.p->Text;
    qjob(rt);
    routineHead(t, "qpar", "mivo_qjob's rows, on all the threads");
    // The frame: the spin counter.
    constexpr Slot kSpinCounter = -8;
    enter(*rt.p, 16);
    t.LeaRIP(r11, "mivo_qjob");
    loadJumpIfNonZero(t, rax, r11, jThreads, ".Lqpar_known");
    rt.call("qstart");
    t.Label(".Lqpar_known");
    t.LeaRIP(r11, "mivo_qjob");
    t.Load(rax, r11, jRows);
    t.Load(rcx, r11, jCols);
    t.IMul(rax, rcx);
    t.Cqo();
    t.MovImm(rcx, int32_t(kWeightsPerThread));
    t.IDiv(rcx);
    t.Load(rcx, r11, jThreads);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::LE, ".Lqpar_fewer");
    t.Mov(rax, rcx);
    t.Label(".Lqpar_fewer");
    t.Store(r11, jActive, rax);
    t.CmpImm(rax, 1);
    t.Jcc(Cond::G, ".Lqpar_par");
    t.Xor32(rdi, rdi);
    t.Load(rsi, r11, jRows);
    rt.call("qrange");
    leave(*rt.p);
    t.Label(".Lqpar_par");
    t.StoreImm(r11, jNext, 0);
    t.Lea(rcx, rax, -1);
    t.Store(r11, jBusy, rcx);
    t.Comment("publish: the next generation and this job's threads in one locked add");
    t.Load(rdx, r11, jGen);
    t.Mov(rcx, rdx);
    t.ShrImm(rcx, 8);
    t.Inc(rcx);
    t.ShlImm(rcx, 8);
    t.Or(rcx, rax);
    t.Sub(rcx, rdx);
    t.LockXadd(r11, jGen, rcx);
    loadJumpIfZero(t, rax, r11, jSleepers, ".Lqpar_work");
    t.Lea(rdi, r11, jGen);
    rt.call("os_wake");
    t.Label(".Lqpar_work");
    rt.call("qchunks");
    t.StoreImm(rbp, kSpinCounter, kSpins);
    t.Label(".Lqpar_spin");
    t.LeaRIP(r11, "mivo_qjob");
    loadJumpIfZero(t, rax, r11, jBusy, ".Lqpar_done");
    t.Pause();
    spinStep(rt, ".Lqpar", kSpinCounter);
    t.LeaRIP(r11, "mivo_qjob");
    t.MovImm(rax, 1);
    t.LockXadd(r11, jWaiting, rax);
    t.Label(".Lqpar_sleep");
    t.LeaRIP(r11, "mivo_qjob");
    loadJumpIfZero(t, rsi, r11, jBusy, ".Lqpar_woke");
    t.Lea(rdi, r11, jBusy);
    rt.call("os_wait");
    t.Jmp(".Lqpar_sleep");
    t.Label(".Lqpar_woke");
    t.StoreImm(r11, jWaiting, 0);
    t.Label(".Lqpar_done");
    leave(*rt.p);
}

void qchunks(runtime& rt) {
    Text& t = rt.p->Text;
    qjob(rt);
    routineHead(t, "qchunks", "chunks of mivo_qjob's rows, until there are none left");
    enter(*rt.p, 16);
    t.Label(".Lqchunks_next");
    t.LeaRIP(r11, "mivo_qjob");
    t.MovImm(rdi, 16);
    t.LockXadd(r11, jNext, rdi);
    t.Load(rax, r11, jRows);
    t.Cmp(rdi, rax);
    t.Jcc(Cond::GE, ".Lqchunks_done");
    t.Lea(rsi, rdi, 16);
    t.Cmp(rsi, rax);
    t.Jcc(Cond::L, ".Lqchunks_last");
    t.Mov(rsi, rax);
    t.Label(".Lqchunks_last");
    rt.call("qrange");
    t.Jmp(".Lqchunks_next");
    t.Label(".Lqchunks_done");
    leave(*rt.p);
}

void qworker(runtime& rt) {
    Text& t = rt.p->Text;
    qjob(rt);
    routineHead(t, "qworker", "worker rcx (as if called): mivo_qjob's chunks, job after job");
    // The frame: the last job word seen, the spin counter, the worker's number.
    constexpr Slot kSeen = -8, kSpinCounter = -16, kNumber = -24;
    enter(*rt.p, 32);
    t.StoreImm(rbp, kSeen, 0);
    t.Store(rbp, kNumber, rcx);
    t.Label(".Lqworker_wait");
    t.StoreImm(rbp, kSpinCounter, kSpins);
    t.Label(".Lqworker_spin");
    t.LeaRIP(r11, "mivo_qjob");
    t.Load(rax, r11, jGen);
    t.Load(rcx, rbp, kSeen);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::NE, ".Lqworker_work");
    t.Pause();
    spinStep(rt, ".Lqworker", kSpinCounter);
    t.LeaRIP(r11, "mivo_qjob");
    t.MovImm(rax, 1);
    t.LockXadd(r11, jSleepers, rax);
    t.Lea(rdi, r11, jGen);
    t.Load(rsi, rbp, kSeen);
    rt.call("os_wait");
    t.LeaRIP(r11, "mivo_qjob");
    t.MovImm(rax, -1);
    t.LockXadd(r11, jSleepers, rax);
    t.Jmp(".Lqworker_wait");
    t.Label(".Lqworker_work");
    t.Comment("the job's threads come with its generation: this worker takes part if n < them");
    t.Store(rbp, kSeen, rax);
    t.AndImm(rax, 255);
    t.Load(rcx, rbp, kNumber);
    t.Cmp(rcx, rax);
    t.Jcc(Cond::GE, ".Lqworker_wait");
    rt.call("qchunks");
    t.LeaRIP(r11, "mivo_qjob");
    t.MovImm(rax, -1);
    t.LockXadd(r11, jBusy, rax);
    t.CmpImm(rax, 1);
    t.Jcc(Cond::NE, ".Lqworker_wait");
    loadJumpIfZero(t, rax, r11, jWaiting, ".Lqworker_wait");
    t.Lea(rdi, r11, jBusy);
    rt.call("os_wake");
    t.Jmp(".Lqworker_wait");
}

void qstart(runtime& rt) {
    Text& t = rt.p->Text;
    qjob(rt);
    routineHead(t, "qstart", "starts the worker threads: mivo_qjob's jThreads");
    rt.need("qworker");
    // The frame: the pool size wanted, the next worker's number (at the end, the threads there
    // are).
    constexpr Slot kWanted = -8, kNext = -16;
    enter(*rt.p, 16);
    rt.call("os_cpus");
    t.CmpImm(rax, 1);
    t.Jcc(Cond::GE, ".Lqstart_some");
    t.MovImm(rax, 1);
    t.Label(".Lqstart_some");
    t.CmpImm(rax, 64);
    t.Jcc(Cond::LE, ".Lqstart_few");
    t.MovImm(rax, 64);
    t.Label(".Lqstart_few");
    t.Store(rbp, kWanted, rax);
    t.StoreImm(rbp, kNext, 1);
    t.Label(".Lqstart_next");
    loadSlots(t, {{kNext, rdi}, {kWanted, rax}});
    t.Cmp(rdi, rax);
    t.Jcc(Cond::GE, ".Lqstart_done");
    rt.call("os_thread");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, ".Lqstart_done");
    incSlot(t, kNext, rdi);
    t.Jmp(".Lqstart_next");
    t.Label(".Lqstart_done");
    t.LeaRIP(r11, "mivo_qjob");
    t.Load(rax, rbp, kNext);
    t.Store(r11, jThreads, rax);
    leave(*rt.p);
}

}  // namespace

void threadsEnv(runtime& rt, const std::string& prefix) {
    Text& t = rt.p->Text;
    rt.ascii("mivo_threads_env", "MIVO_THREADS=");
    t.LeaRIP(rsi, "mivo_threads_env");
    t.MovImm(rcx, 13);
    t.Label(prefix + "_cmp");
    t.LoadByte(rdx, rdi, 0);
    t.LoadByte(r8, rsi, 0);
    t.Cmp(rdx, r8);
    t.Jcc(Cond::NE, prefix + "_no");
    t.Inc(rdi);
    t.Inc(rsi);
    t.Dec(rcx);
    t.Jcc(Cond::NE, prefix + "_cmp");
    t.Label(prefix + "_num");
    t.Xor32(rsi, rsi);
    t.Label(prefix + "_digit");
    t.LoadByte(rdx, rdi, 0);
    t.SubImm(rdx, 48);
    t.CmpImm(rdx, 9);
    t.Jcc(Cond::A, prefix + "_end");
    t.ImulImm(rsi, rsi, 10);
    t.Add(rsi, rdx);
    t.Inc(rdi);
    t.CmpImm(rsi, 1048576);
    t.Jcc(Cond::L, prefix + "_digit");
    t.Label(prefix + "_end");
    t.Test(rsi, rsi);
    t.Jcc(Cond::E, prefix + "_no");
    t.Mov(rax, rsi);
    t.Label(prefix + "_no");
}

void poolRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"qpar", qpar},
        {"qchunks", qchunks},
        {"qworker", qworker},
        {"qstart", qstart},
    };
    f.add(routines);
}

}  // namespace mivo::codegen
