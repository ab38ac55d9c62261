//! Golden vectors for the C++ random streams (tests/cpp/data/rand_golden.txt).
//!
//! Every record is one line:
//!   kind seed param count checksum next_u64_after first_values...
//! `checksum` is FNV-1a over the 64-bit patterns of all `count` draws (u32 draws
//! widened, floats by their bits): h = 0xcbf29ce484222325; per draw h ^= bits,
//! h *= 0x100000001b3 (wrapping). `next_u64_after` is the generator's next u64 once
//! the draws are done, which pins how many words they consumed. Numbers are hex.

use rand::Rng;
use rand_chacha::ChaCha12Rng;
use rand_core::{RngCore, SeedableRng};
use rand_distr::{Distribution, Exp1, Poisson, StandardNormal};

const FIRST: usize = 8;

struct Record {
    bits: Vec<u64>,
}

impl Record {
    fn checksum(&self) -> u64 {
        let mut h: u64 = 0xcbf29ce484222325;
        for &b in &self.bits {
            h ^= b;
            h = h.wrapping_mul(0x100000001b3);
        }
        h
    }
}

fn emit(kind: &str, seed: u64, param: f64, rec: &Record, rng: &mut ChaCha12Rng) {
    let next = rng.next_u64();
    let mut line = format!(
        "{} {:x} {:x} {} {:x} {:x}",
        kind,
        seed,
        param.to_bits(),
        rec.bits.len(),
        rec.checksum(),
        next
    );
    for b in rec.bits.iter().take(FIRST) {
        line.push_str(&format!(" {:x}", b));
    }
    println!("{}", line);
}

fn draws<F: FnMut(&mut ChaCha12Rng) -> u64>(seed: u64, n: usize, mut f: F) -> (Record, ChaCha12Rng) {
    let mut rng = ChaCha12Rng::seed_from_u64(seed);
    let bits = (0..n).map(|_| f(&mut rng)).collect();
    (Record { bits }, rng)
}

fn main() {
    let seeds: [u64; 5] = [0, 1, 42, 12345, u64::MAX];
    println!("# ChaCha12Rng::seed_from_u64 streams and rand_distr variates (rand_chacha 0.3, rand_distr 0.4)");
    for &seed in &seeds {
        // The 32-byte key that seed_from_u64 expands with PCG32, as eight u32 words.
        let rng = ChaCha12Rng::seed_from_u64(seed);
        let key = rng.get_seed();
        let words: Vec<String> = key
            .chunks_exact(4)
            .map(|c| format!("{:x}", u32::from_le_bytes([c[0], c[1], c[2], c[3]])))
            .collect();
        println!("key {:x} {}", seed, words.join(" "));

        let (r, mut g) = draws(seed, 300, |g| g.next_u32() as u64);
        emit("u32", seed, 0.0, &r, &mut g);
        let (r, mut g) = draws(seed, 300, |g| g.next_u64());
        emit("u64", seed, 0.0, &r, &mut g);
        // One u32 first, so every later u64 straddles two words at odd positions,
        // including the refill boundary.
        let mut g = ChaCha12Rng::seed_from_u64(seed);
        let mut bits = vec![g.next_u32() as u64];
        bits.extend((0..299).map(|_| g.next_u64()));
        emit("u32_then_u64", seed, 0.0, &Record { bits }, &mut g);

        let (r, mut g) = draws(seed, 100_000, |g| g.gen::<f64>().to_bits());
        emit("uniform", seed, 0.0, &r, &mut g);
        let (r, mut g) = draws(seed, 1_000_000, |g| {
            let x: f64 = StandardNormal.sample(g);
            x.to_bits()
        });
        emit("normal", seed, 0.0, &r, &mut g);
        let (r, mut g) = draws(seed, 1_000_000, |g| {
            let x: f64 = Exp1.sample(g);
            x.to_bits()
        });
        emit("exponential", seed, 0.0, &r, &mut g);
        // The multiplication method (below 12); from 12 on this crate version uses
        // another algorithm than ours, so it is not a reference there.
        for &lambda in &[1e-3, 0.5, 1.0, 3.7, 11.999] {
            let dist = Poisson::new(lambda).unwrap();
            let (r, mut g) = draws(seed, 100_000, |g| {
                let x: f64 = dist.sample(g);
                x.to_bits()
            });
            emit("poisson", seed, lambda, &r, &mut g);
        }
    }
    // Selected streams (nonce words 14 and 15) of a seed's key: the stream of toy k of an
    // ensemble. The param column holds the stream number itself, not a float.
    println!("# u64_stream: seed_from_u64(seed) then set_stream(stream); param = stream (hex)");
    for &(seed, stream) in &[(42u64, 1u64), (42, 127), (43, 0), (43, 1), (12345, 0x1_0000_0005), (u64::MAX, 1u64 << 63)] {
        let mut g = ChaCha12Rng::seed_from_u64(seed);
        g.set_stream(stream);
        let bits: Vec<u64> = (0..300).map(|_| g.next_u64()).collect();
        let rec = Record { bits };
        let next = g.next_u64();
        let mut line = format!("u64_stream {:x} {:x} {} {:x} {:x}", seed, stream, rec.bits.len(), rec.checksum(), next);
        for b in rec.bits.iter().take(FIRST) {
            line.push_str(&format!(" {:x}", b));
        }
        println!("{}", line);
    }
}
