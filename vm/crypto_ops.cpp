// The crypto instructions HASH to DECODE on the interpreter's stack. The derivations of
// PASSWORD and VERIFY run outside the scheduler's lock, so other coroutines go on meanwhile.
#include "vm/crypto_ops.h"

#include <memory>
#include <new>

#include "ir/subops.h"
#include "support/format.h"
#include "support/secure_random.h"
#include "vm/crypto.h"
#include "vm/sched.h"
#include "vm/tls_crypto.h"

namespace mivo::vm {

namespace {

// The view points into key and copies nothing, so it must not outlive the array; VERIFY uses it
// for one comparison only.
std::string_view bytesOf(const std::array<uint8_t, 32>& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// A derivation that may outlive the loop that waits for it: it owns its inputs and result.
struct derivation {
    std::string password, salt;
    int64_t rounds = 0;
    std::array<uint8_t, 32> key{};
};

// The lambda holds its own reference to d, so the derivation stays alive even when the waiting
// caller gives up first. Read d->key only after true: after false the work may still be writing
// it.
bool deriveOutside(Run& run, const std::shared_ptr<derivation>& d) {
    return run.sched->Blocking([d] { d->key = Pbkdf2(d->password, d->salt, d->rounds); });
}

// Built in two steps: the one-expression form trips a false bounds warning of GCC 12.
std::string noSecureRandom() {
    std::string message = "runtime error: ";
    message += support::kNoSecureRandom;
    return message;
}

}  // namespace

// The count has to match what CryptoOp reads from args. HASH reads args[1] only when it is keyed,
// so b matters for it alone; AES_GCM reads args[0] to args[4].
int64_t CryptoOperands(int64_t op, int64_t b) {
    switch (op) {
        case ir::HASH:
            return ir::HashKeySub(b) == ir::HashKeySub::Hmac ? 2 : 1;
        case ir::SAME_BYTES:
        case ir::VERIFY:
        case ir::X25519:
            return 2;
        case ir::AES_GCM:
            return 5;
        default:
            return 1;
    }
}

// A refusal returns true as well, with msg or fatal filled and value untouched, so the caller must
// look at both texts before it uses value. False comes only from PASSWORD and VERIFY, when
// deriveOutside fails.
bool CryptoOp(Run& run, const ir::Instr& in, const Value* args, CryptoOutcome* out) {
    switch (in.Op) {
        case ir::HASH: {
            const bool hmac = ir::HashKeySub(in.B) == ir::HashKeySub::Hmac;
            // The flag goes along with the key because an empty key text can't tell a keyed hash
            // with an empty key from a plain one.
            out->value = MakeStr(Digest(in.Arg, args[0].s(), hmac ? args[1].s() : "", hmac));
            return true;
        }
        case ir::RANDOM: {
            const int64_t n = args[0].i;
            if (n < 0) {
                out->msg = support::Format("cannot make %d random bytes", n);
                return true;
            }
            if (n == 0) return true;
            // More than any address space holds is what it is: memory that can't be had.
            if (uint64_t(n) > (uint64_t(1) << 47)) throw std::bad_alloc();
            Str* s = AllocStr(size_t(n));
            // v takes the block over before it is filled, so the early return on a failed fill
            // releases it.
            Value v = Value::Adopt(&s->h);
            if (!support::FillSecureRandom(reinterpret_cast<uint8_t*>(s->data()), size_t(n))) {
                out->fatal = noSecureRandom();
                return true;
            }
            out->value = std::move(v);
            return true;
        }
        case ir::SAME_BYTES:
            out->value = Value(SameBytes(args[0].s(), args[1].s()) ? 1 : 0);
            return true;
        case ir::PASSWORD: {
            auto d = std::make_shared<derivation>();
            d->password = args[0].s();
            // The rounds go into the stored text, and VERIFY derives with the rounds it finds
            // there, not with this constant.
            d->rounds = kPasswordRounds;
            d->salt.resize(16);
            if (!support::FillSecureRandom(reinterpret_cast<uint8_t*>(d->salt.data()), 16)) {
                out->fatal = noSecureRandom();
                return true;
            }
            if (!deriveOutside(run, d)) return false;
            out->value = MakeStr(PasswordText(d->rounds, d->salt, d->key));
            return true;
        }
        case ir::VERIFY: {
            // Parsing comes first, so a malformed stored text costs no derivation. It gives an
            // error message, while a wrong password is an ordinary result of 0.
            auto stored = ParsePassword(args[1].s());
            if (!stored) {
                out->msg = std::string(kVerifyRefusal);
                return true;
            }
            auto d = std::make_shared<derivation>();
            d->password = args[0].s();
            // Only the salt is moved out; stored->key is still needed for the comparison after the
            // wait.
            d->salt = std::move(stored->salt);
            d->rounds = stored->rounds;
            if (!deriveOutside(run, d)) return false;
            out->value = Value(SameBytes(bytesOf(d->key), stored->key) ? 1 : 0);
            return true;
        }
        case ir::ENCODE:
            out->value = MakeStr(EncodeText(in.B, args[0].s()));
            return true;
        case ir::AES_GCM: {
            std::string fault;
            // args[4] picks the direction: 0 seals, any other value opens. r counts only while
            // fault is empty.
            const std::string r =
                args[4].i != 0
                    ? GcmOpenRaw(args[0].s(), args[1].s(), args[2].s(), args[3].s(), &fault)
                    : GcmSeal(args[0].s(), args[1].s(), args[2].s(), args[3].s(), &fault);
            if (!fault.empty()) {
                out->fatal = "vm: AES_GCM: " + fault;
                return true;
            }
            out->value = MakeStr(r);
            return true;
        }
        case ir::X25519:
            out->value = MakeStr(X25519(args[0].s(), args[1].s()));
            return true;
        default: {  // DECODE
            auto bytes = DecodeText(in.B, args[0].s());
            if (!bytes) {
                out->msg = DecodeError(in.B, args[0].s());
                return true;
            }
            out->value = MakeStr(*bytes);
            return true;
        }
    }
}

}  // namespace mivo::vm
