// Validates CycloneDX SBOMs (JSON) against the CycloneDX 1.6 schema, as
// @cyclonedx/cyclonedx-library ships it (its strict JSON validator, which
// brings the SPDX licence list and the signature schema along), then checks
// what the schema cannot: every reference in the dependency graph names a
// component of the document, and every Debian package has a version, a
// package URL and at least one licence.
//   NODE_PATH=DIR/node_modules node validate-sbom.cjs FILE...
"use strict";
const { readFileSync } = require("node:fs");
const CDX = require("@cyclonedx/cyclonedx-library");

function graphFindings(bom) {
  const found = [];
  const refs = new Set((bom.components || []).map((c) => c["bom-ref"]));
  const main = bom.metadata && bom.metadata.component;
  if (!main) return ["no metadata.component"];
  refs.add(main["bom-ref"]);
  for (const c of bom.components || []) {
    if (!c.version || !c.purl) found.push(`${c.name}: no version or purl`);
    if (!c.licenses || c.licenses.length === 0) found.push(`${c.name}: no licence`);
  }
  for (const d of bom.dependencies || []) {
    if (!refs.has(d.ref)) found.push(`dependency of an unknown component ${d.ref}`);
    for (const r of d.dependsOn || []) {
      if (!refs.has(r)) found.push(`${d.ref} depends on an unknown component ${r}`);
    }
  }
  if ((bom.components || []).length === 0) found.push("no components");
  return found;
}

(async () => {
  const validator = new CDX.Validation.JsonStrictValidator(CDX.Spec.Version.v1dot6);
  let bad = 0;
  for (const file of process.argv.slice(2)) {
    const text = readFileSync(file, "utf8");
    const errors = await validator.validate(text);
    const findings = errors ? errors.map((e) => `${e.instancePath || "/"} ${e.message}`) : [];
    findings.push(...graphFindings(JSON.parse(text)));
    for (const f of findings) console.log(`${file}: ${f}`);
    if (findings.length > 0) bad++;
  }
  process.exit(bad === 0 ? 0 : 1);
})().catch((e) => {
  console.error(e);
  process.exit(2);
});
