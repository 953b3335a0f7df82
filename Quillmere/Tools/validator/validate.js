// Validates .glb files with the Khronos glTF validator: prints the issue counts and every error and warning,
// and exits with 1 when a file has errors (2 when the validator itself is missing or fails).
'use strict';
const fs = require('fs');
const path = require('path');

let validator;
try {
    validator = require('gltf-validator');
} catch (e) {
    console.error('validate: gltf-validator is not installed (run scripts/install-deps.sh)');
    process.exit(2);
}

async function validate(file) {
    const bytes = new Uint8Array(fs.readFileSync(file));
    const report = await validator.validateBytes(bytes, {
        uri: path.basename(file),
        maxIssues: 1000,
        externalResourceFunction: () => Promise.reject(new Error('external resources are not used')),
    });
    const { numErrors, numWarnings, numInfos, numHints, messages } = report.issues;
    for (const m of messages) {
        if (m.severity <= 1) {
            const kind = m.severity === 0 ? 'error' : 'warning';
            console.log(`${file}: ${kind}: ${m.code} ${m.pointer || ''} ${m.message}`);
        }
    }
    console.log(`${file}: ${numErrors} error(s), ${numWarnings} warning(s), ${numInfos} info(s), ${numHints} hint(s)`);
    return numErrors;
}

(async () => {
    const files = process.argv.slice(2);
    if (files.length === 0) {
        console.error('usage: node validate.js <file.glb>...');
        process.exit(2);
    }
    let errors = 0;
    for (const f of files) errors += await validate(f);
    process.exit(errors > 0 ? 1 : 0);
})().catch((e) => {
    console.error(`validate: ${e && e.message ? e.message : e}`);
    process.exit(2);
});
