# shellcheck shell=bash
# Shared by the package and image tests: the CycloneDX SBOMs checked against
# the CycloneDX 1.6 JSON schema, with the schema and a JSON-schema validator
# from the npm registry (@cyclonedx/cyclonedx-library ships the schema;
# ajv validates), installed once into build/npm-sbom. Sourced after
# chroot.sh.

qsr_cdx_library=@cyclonedx/cyclonedx-library@10.5.1
qsr_sbom_npm=(ajv@8.17.1 ajv-formats@3.0.1 ajv-formats-draft2019@1.6.1)

# qsr_validate_sboms FILE...: stops unless every file is valid.
qsr_validate_sboms() {
  qsr_require node nodejs
  qsr_require npm npm
  local dir=$qsr_build/npm-sbom
  local stamp="$qsr_cdx_library ${qsr_sbom_npm[*]}"
  if [ "$(cat "$dir/.installed" 2>/dev/null)" != "$stamp" ]; then
    mkdir -p "$dir"
    npm install --prefix "$dir" --no-audit --no-fund --silent "$qsr_cdx_library" "${qsr_sbom_npm[@]}" ||
      qsr_die "npm could not install $qsr_cdx_library and ${qsr_sbom_npm[*]}"
    echo "$stamp" >"$dir/.installed"
  fi
  NODE_PATH=$dir/node_modules node "$qsr_root/scripts/lib/validate-sbom.cjs" "$@" ||
    qsr_die "an SBOM is not valid CycloneDX 1.6 (see above)"
  echo "$qsr_name: valid CycloneDX 1.6: $(for f in "$@"; do basename "$f"; done | tr '\n' ' ')"
}
