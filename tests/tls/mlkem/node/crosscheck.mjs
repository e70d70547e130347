// Runs a batch of ML-KEM-768 operations with @noble/post-quantum for mlkem_test.
// Usage: node crosscheck.mjs requests.json; prints the results as a JSON array.
import { readFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

const requests = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = requests.map((r) => {
  switch (r.op) {
    case 'keygen': {
      const { publicKey, secretKey } = ml_kem768.keygen(r.seed && bytes(r.seed));
      return { ek: hex(publicKey), dk: hex(secretKey) };
    }
    case 'encaps': {
      const { cipherText, sharedSecret } = ml_kem768.encapsulate(bytes(r.ek), r.m && bytes(r.m));
      return { ct: hex(cipherText), ss: hex(sharedSecret) };
    }
    case 'decaps':
      return { ss: hex(ml_kem768.decapsulate(bytes(r.ct), bytes(r.dk))) };
    default:
      throw new Error(`unknown operation ${r.op}`);
  }
});
process.stdout.write(JSON.stringify(results));
