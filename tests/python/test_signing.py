"""Signed manifests: signatures exchanged both ways with model-signing and securesystemslib, and
every way a signature can fail to vouch for a manifest, as a user meets it on the command line."""

from __future__ import annotations

import argparse
import base64
import getpass
import hashlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import pytest

import _karnid_manifest as km
import karnid_manifest
from karnid_manifest import samples, signing
from karnid_manifest.cli import sign as signing_cli

ec = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.ec")
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ed25519, rsa  # noqa: E402

CURVES = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1}


def peer(module: str) -> Any:
    """A module of the tools we interoperate with; their tests skip, saying why, without it."""
    return pytest.importorskip(module, reason=f"{module.split('.')[0]} cannot be imported")


def cli(*args: str | os.PathLike[str], cwd: Path,
        env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "karnid_manifest", *map(str, args)], cwd=cwd,
                          env={**os.environ, **(env or {})}, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120, check=False)


def write_key(path: Path, private: Any, *, password: bytes | None = None,
              sec1: bool = False) -> Path:
    """Writes the private key at path and its public key at path.pub; returns the public."""
    encryption = (serialization.BestAvailableEncryption(password) if password
                  else serialization.NoEncryption())
    layout = serialization.PrivateFormat.TraditionalOpenSSL if sec1 else \
        serialization.PrivateFormat.PKCS8
    path.write_bytes(private.private_bytes(serialization.Encoding.PEM, layout, encryption))
    public = path.with_suffix(".pub")
    public.write_bytes(private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    return public


@pytest.fixture
def index_dir(tmp_path: Path) -> Path:
    """An index, a side file and a manifest that verifies, with a P-256 key pair beside them
    (key.pem / key.pub in tmp_path) and the manifest signed with it (manifest.json.sig)."""
    root = tmp_path / "idx"
    root.mkdir()
    samples.write_index(root / "index.kdrq", "rank_quant", 16, 20, bits=4, seed=3)
    (root / "notes.txt").write_text("built by test\n", encoding="utf-8")
    km.create_manifest(root / "index.kdrq", root / "manifest.json", "enc",
                       row_id_is_identity=True)
    write_key(tmp_path / "key.pem", ec.generate_private_key(ec.SECP256R1()))
    signing.sign_manifest(root / "manifest.json", tmp_path / "key.pem")
    return root


@pytest.fixture
def model_signing() -> list[str]:
    """model-signing's command line (installed by requirements-dev.txt)."""
    peer("model_signing")
    return [sys.executable, "-m", "model_signing"]


def bundle_of(path: Path) -> dict[str, Any]:
    return json.loads(path.read_text(encoding="utf-8"))


def assert_signature_row(stdout: str) -> None:
    """The checked signature is the first row of the table, its state in the table's column."""
    rows = stdout.split("\n\n")[0].splitlines()
    assert re.match(r"signature +verified ", rows[0]), stdout
    assert len({re.match(r".*?  +", row).end() for row in rows}) == 1, stdout  # type: ignore[union-attr]


# --- interoperability ---------------------------------------------------------------------------


@pytest.mark.parametrize(("curve", "sec1", "password"),
                         [("P-256", False, None), ("P-384", True, b"pw 1"),
                          ("P-521", False, b"secret")])
def test_our_signature_verifies_with_both_tools(index_dir: Path, model_signing: list[str],
                                                curve: str, sec1: bool,
                                                password: bytes | None) -> None:
    sslib_dsse = peer("securesystemslib.dsse")
    sslib_signer = peer("securesystemslib.signer")
    key = index_dir / "other.pem"
    public = write_key(key, ec.generate_private_key(CURVES[curve]()), password=password,
                       sec1=sec1)
    env = {"KEY_PASSWORD": password.decode()} if password else {}
    result = cli("sign", "manifest.json", "--key", key, "--signature", "../m.sig",
                 *(["--password-env", "KEY_PASSWORD"] if password else []), "--json",
                 cwd=index_dir, env=env)
    assert result.returncode == 0, result.stderr
    info = json.loads(result.stdout)
    assert info["signature_path"] == "../m.sig" and info["key"] == f"ECDSA {curve}"

    checked = subprocess.run([*model_signing, "verify", "key", index_dir / "manifest.json",
                              "--signature", index_dir.parent / "m.sig", "--public_key", public],
                             capture_output=True, text=True, timeout=120, check=False)
    assert checked.returncode == 0, checked.stdout + checked.stderr

    sslib_key = sslib_signer.SSlibKey.from_crypto(
        serialization.load_pem_public_key(public.read_bytes()))
    envelope = sslib_dsse.Envelope.from_dict(bundle_of(index_dir.parent / "m.sig")["dsseEnvelope"])
    assert list(envelope.verify([sslib_key], 1)) == [sslib_key.keyid]


def test_model_signing_signatures_are_accepted(index_dir: Path, tmp_path: Path,
                                               model_signing: list[str]) -> None:
    for target, signature in (("manifest.json", "file.sig"), (".", "../dir.sig")):
        made = subprocess.run([*model_signing, "sign", "key", target, "--signature", signature,
                               "--private_key", tmp_path / "key.pem"], cwd=index_dir,
                              capture_output=True, text=True, timeout=120, check=False)
        assert made.returncode == 0, made.stdout + made.stderr
        result = cli("plan", "manifest.json", "--public-key", tmp_path / "key.pub",
                     "--signature", signature, cwd=index_dir)
        assert result.returncode == 0, result.stderr
        assert_signature_row(result.stdout)

    # A directory signature vouches for every file it lists, not only those the manifest names.
    original = (index_dir / "notes.txt").read_bytes()
    (index_dir / "notes.txt").write_text("rewritten\n", encoding="utf-8")
    result = cli("verify", "manifest.json", "--public-key", tmp_path / "key.pub",
                 "--signature", "../dir.sig", cwd=index_dir)
    assert result.returncode == 1
    assert "a file of the signed directory changed since signing: notes.txt" in result.stderr

    # A file added since signing is refused as model-signing refuses it; what it leaves out of a
    # directory (version control files, the signature) may come and go.
    (index_dir / "notes.txt").write_bytes(original)
    (index_dir / ".gitignore").write_text("*.tmp\n", encoding="utf-8")
    assert cli("plan", "manifest.json", "--public-key", tmp_path / "key.pub",
               "--signature", "../dir.sig", cwd=index_dir).returncode == 0
    (index_dir / "added.bin").write_bytes(b"\0")
    result = cli("plan", "manifest.json", "--public-key", tmp_path / "key.pub",
                 "--signature", "../dir.sig", cwd=index_dir)
    assert result.returncode == 1
    assert "the signed directory holds files that were not signed: added.bin" in result.stderr


def test_securesystemslib_envelope_is_accepted(index_dir: Path, tmp_path: Path) -> None:
    sslib_dsse = peer("securesystemslib.dsse")
    sslib_signer = peer("securesystemslib.signer")
    ours = bundle_of(index_dir / "manifest.json.sig")
    private = serialization.load_pem_private_key((tmp_path / "key.pem").read_bytes(), None)
    envelope = sslib_dsse.Envelope(base64.b64decode(ours["dsseEnvelope"]["payload"]),
                                   signing.PAYLOAD_TYPE, {})
    envelope.sign(sslib_signer.CryptoSigner(private))
    theirs = {**ours, "dsseEnvelope": envelope.to_dict()}
    (tmp_path / "sslib.sig").write_text(json.dumps(theirs), encoding="utf-8")
    info = signing.verify_manifest_signature(index_dir / "manifest.json", tmp_path / "sslib.sig",
                                             tmp_path / "key.pub")
    assert info["method"] == "file"
    assert ours["dsseEnvelope"]["signatures"][0]["keyid"] == \
        envelope.to_dict()["signatures"][0]["keyid"]


# --- refusals -----------------------------------------------------------------------------------


def _edit_bundle(change: Callable[[dict[str, Any]], None]) -> Callable[[Path, Path], None]:
    def edit(root: Path, keys: Path) -> None:
        path = root / "manifest.json.sig"
        bundle = bundle_of(path)
        change(bundle)
        path.write_text(json.dumps(bundle), encoding="utf-8")
    return edit


def _flip_signature_byte(bundle: dict[str, Any]) -> None:
    entry = bundle["dsseEnvelope"]["signatures"][0]
    raw = bytearray(base64.b64decode(entry["sig"]))
    raw[-1] ^= 0x01  # inside s: still well-formed DER
    entry["sig"] = base64.b64encode(bytes(raw)).decode()


def _other_key(root: Path, keys: Path) -> None:
    write_key(keys / "key.pem", ec.generate_private_key(ec.SECP256R1()))


def _manifest_byte(root: Path, keys: Path) -> None:
    with open(root / "manifest.json", "ab") as stream:
        stream.write(b" ")


def _other_bytes(root: Path, keys: Path) -> None:
    other = root / "other.json"
    other.write_bytes((root / "manifest.json").read_bytes() + b"\n")
    signing.sign_manifest(other, keys / "key.pem", root / "manifest.json.sig", overwrite=True)
    other.unlink()


KEYLESS_ASKED = ("give --certificate-identity ID --certificate-oidc-issuer URL instead of "
                 "--public-key")


def _keyless(bundle: dict[str, Any]) -> None:
    bundle["verificationMaterial"] = {"certificate": {"rawBytes": "MIIB"},
                                      "tlogEntries": [{"logIndex": "1"}]}


def _resigned_statement(change: Callable[[dict[str, Any]], None]) -> Callable[[Path, Path], None]:
    """The statement edited, and signed again with the right key."""
    def edit(root: Path, keys: Path) -> None:
        path = root / "manifest.json.sig"
        bundle = bundle_of(path)
        envelope = bundle["dsseEnvelope"]
        statement = json.loads(base64.b64decode(envelope["payload"]))
        change(statement)
        payload = json.dumps(statement).encode()
        private = serialization.load_pem_private_key((keys / "key.pem").read_bytes(), None)
        raw = private.sign(signing.pae(envelope["payloadType"], payload),
                           ec.ECDSA(hashes.SHA256()))
        envelope["payload"] = base64.b64encode(payload).decode()
        envelope["signatures"][0]["sig"] = base64.b64encode(raw).decode()
        path.write_text(json.dumps(bundle), encoding="utf-8")
    return edit


def _surrogate_name(statement: dict[str, Any]) -> None:
    statement["predicate"]["resources"][0]["name"] = "\ud800"


TAMPER = {
    "another key": (_other_key, 1, "the signature was made with another key"),
    "manifest byte changed": (_manifest_byte, 1, "the manifest changed since signing"),
    "signature value damaged": (_edit_bundle(_flip_signature_byte), 1,
                                "the signature value is damaged"),
    "signature value not DER": (_edit_bundle(lambda b: b["dsseEnvelope"]["signatures"][0]
                                             .update(sig="AAAA")), 1,
                                "the signature value is damaged"),
    "bundle not JSON": (lambda root, keys: (root / "manifest.json.sig").write_text("{"), 2,
                        "not a usable bundle: not JSON"),
    "wrong media type": (_edit_bundle(lambda b: b.update(
        mediaType="application/vnd.dev.sigstore.bundle+json;version=0.1")), 2, "media type"),
    "wrong payload type": (_edit_bundle(lambda b: b["dsseEnvelope"].update(
        payloadType="application/json")), 2, "payload type \"application/json\""),
    "statement for other bytes": (_other_bytes, 1, "the manifest changed since signing"),
    "keyless bundle": (_edit_bundle(_keyless), 2, KEYLESS_ASKED),
    "keyless bundle, protobuf names": (_edit_bundle(lambda b: b.update(verificationMaterial={
        "x509_certificate_chain": {"certificates": []}})), 2, KEYLESS_ASKED),
    "transparency log, protobuf names": (_edit_bundle(lambda b: b["verificationMaterial"].update(
        tlog_entries=[{"logIndex": "1"}])), 2, KEYLESS_ASKED),
    "bundle over its size cap": (_edit_bundle(lambda b: b.update(
        padding="x" * signing.MAX_BUNDLE_BYTES)), 2, f"larger than {signing.MAX_BUNDLE_BYTES}"),
    "signature field too long": (_edit_bundle(lambda b: b["dsseEnvelope"]["signatures"][0]
                                              .update(sig="A" * 4096)), 2, "signature is longer"),
    "resource name not text": (_resigned_statement(_surrogate_name), 1,
                               "the signed statement does not vouch for a manifest"),
    "index changed under a valid signature": (
        lambda root, keys: samples.flip_byte(root / "index.kdrq"), 1, "artifact_sha256_mismatch"),
    "public key is not PEM": (
        lambda root, keys: (keys / "key.pub").write_bytes(b"\x00not a key"), 2,
        "is not a PEM public key (no BEGIN PUBLIC KEY line)"),
    "public key is a private key": (
        lambda root, keys: (keys / "key.pub").write_bytes((keys / "key.pem").read_bytes()), 2,
        "is a private key"),
}


@pytest.mark.parametrize("command", ["verify", "plan"])
@pytest.mark.parametrize("case", list(TAMPER))
def test_tampering_is_refused(index_dir: Path, tmp_path: Path, command: str, case: str) -> None:
    tamper, status, reason = TAMPER[case]
    tamper(index_dir, tmp_path)
    result = cli(command, "manifest.json", "--public-key", tmp_path / "key.pub", cwd=index_dir)
    assert result.returncode == status, result.stdout + result.stderr
    if reason == "artifact_sha256_mismatch":  # the signature held; the index check refused
        assert_signature_row(result.stdout)
        assert reason in result.stdout + result.stderr
        return
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr
    assert reason in result.stderr


@pytest.mark.parametrize(("target", "reason"), [
    ("absent.json", "cannot load manifest absent.json: "),
    ("index.kdrq", "index.kdrq is a rank_quant index file, not a manifest"),
])
def test_an_unloadable_manifest_is_named_before_its_missing_signature(
        index_dir: Path, tmp_path: Path, target: str, reason: str) -> None:
    result = cli("plan", target, "--public-key", tmp_path / "key.pub", cwd=index_dir)
    assert result.returncode == 2 and reason in result.stderr.splitlines()[0], result.stderr


def test_model_signing_methods_other_than_files_sha256_are_refused(index_dir: Path,
                                                                   tmp_path: Path) -> None:
    ms_signing = peer("model_signing.signing")
    ms_hashing = peer("model_signing.hashing")
    for name, hashing in (("shards", ms_hashing.Config().use_shard_serialization()),
                          ("blake2", ms_hashing.Config().use_file_serialization(
                              hashing_algorithm="blake2"))):
        signature = tmp_path / f"{name}.sig"
        ms_signing.Config().use_elliptic_key_signer(private_key=tmp_path / "key.pem") \
            .set_hashing_config(hashing).sign(index_dir, signature)
        with pytest.raises(signing.SignatureVerificationError) as caught:
            signing.verify_signed_for_load(index_dir / "manifest.json", signature,
                                           tmp_path / "key.pub")
        assert caught.value.code == "statement_unsupported"
        assert "only \"files\" with \"sha256\"" in str(caught.value)


def _swapped_for_verification(monkeypatch: pytest.MonkeyPatch, target: Any, manifest: Path,
                              seen: bytes, function: str = "verify_for_load") -> None:
    """Between the signature's read of ``manifest`` and the verification's, the file holds
    ``seen``; afterwards its own bytes again: a writer racing the two reads."""
    real = getattr(target, function)

    def swapped(path: Any, **options: Any) -> Any:
        kept = manifest.read_bytes()
        manifest.write_bytes(seen)
        try:
            return real(path, **options)
        finally:
            manifest.write_bytes(kept)

    monkeypatch.setattr(target, function, swapped)


REASONS_DURING = signing.REASONS["manifest_changed_during_verification"]


def _unsigned_twin(index_dir: Path) -> bytes:
    """A manifest that verifies as well as the signed one, but was never signed."""
    km.create_manifest(index_dir / "index.kdrq", index_dir / "twin.json", "other-encoder",
                       row_id_is_identity=True)
    return (index_dir / "twin.json").read_bytes()


@pytest.mark.parametrize("entry", ["verify_signed_for_load", "plan", "verify", "open_verified"])
def test_a_manifest_swapped_between_signature_and_verification_is_refused(
        index_dir: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
        capsys: pytest.CaptureFixture[str], entry: str) -> None:
    from karnid_manifest import cli as tool
    from karnid_manifest import functions

    manifest = index_dir / "manifest.json"
    _swapped_for_verification(
        monkeypatch, signing if entry == "verify_signed_for_load" else functions, manifest,
        _unsigned_twin(index_dir), "verify_manifest" if entry == "verify" else "verify_for_load")
    if entry in ("plan", "verify"):
        monkeypatch.chdir(index_dir)
        assert tool.main([entry, "manifest.json", "--public-key", str(tmp_path / "key.pub")]) == 1
        assert REASONS_DURING in capsys.readouterr().err
        return
    with pytest.raises(karnid_manifest.SignatureVerificationError) as caught:
        if entry == "open_verified":
            with karnid_manifest.open_verified(manifest, public_key=tmp_path / "key.pub"):
                pass
        else:
            karnid_manifest.verify_signed_for_load(manifest, index_dir / "manifest.json.sig",
                                                   tmp_path / "key.pub")
    assert caught.value.code == "manifest_changed_during_verification"


def test_sign_signs_the_bytes_that_were_verified(index_dir: Path, tmp_path: Path,
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    # The file to sign is broken; a writer shows verification a good manifest in its place.
    manifest = index_dir / "manifest.json"
    good = manifest.read_bytes()
    manifest.write_bytes(good.replace(b'"enc"', b'"evil"'))
    _swapped_for_verification(monkeypatch, signing, manifest, good)
    info = signing.sign_manifest(manifest, tmp_path / "key.pem", tmp_path / "new.sig")
    monkeypatch.undo()
    assert info["sha256"] == hashlib.sha256(good).hexdigest()
    with pytest.raises(signing.SignatureVerificationError, match="changed since signing"):
        signing.verify_manifest_signature(manifest, tmp_path / "new.sig", tmp_path / "key.pub")


def _broken_manifest(root: Path, keys: Path) -> list[Any]:
    km.create_manifest(root / "index.kdrq", root / "m2.json", "enc", row_id_is_identity=True)
    samples.flip_byte(root / "index.kdrq")
    return ["sign", "m2.json", "--key", keys / "key.pem"]


def _sign_with(private: Any, *options: str, password: bytes | None = None) -> Callable[..., Any]:
    def prepare(root: Path, keys: Path) -> list[Any]:
        write_key(keys / "new.pem", private(), password=password)
        return ["sign", "manifest.json", "--key", keys / "new.pem", *options]
    return prepare


def _p256() -> Any:
    return ec.generate_private_key(ec.SECP256R1())


SIGN_REFUSALS = {
    "manifest does not verify": (_broken_manifest, 1,
                                 "refusing to sign m2.json: manifest verification failed"),
    "signature over the manifest": (
        lambda root, keys: ["sign", "manifest.json", "--key", keys / "key.pem", "--signature",
                            "manifest.json"], 2, "is the manifest itself"),
    "encrypted key, no terminal": (_sign_with(_p256, password=b"pw"), 2, "--password-env"),
    "wrong password": (_sign_with(_p256, "--password-env", "WRONG", password=b"pw"), 2,
                       "wrong password"),
    "password variable unset": (_sign_with(_p256, "--password-env", "UNSET_VARIABLE"), 2,
                                "is not set"),
    "RSA key": (_sign_with(lambda: rsa.generate_private_key(65537, 2048)), 2, "an RSA key"),
    "Ed25519 key": (_sign_with(ed25519.Ed25519PrivateKey.generate), 2, "an Ed25519 key"),
    "manifest over the size limit": (
        lambda root, keys: ["sign", "manifest.json", "--key", keys / "key.pem",
                            "--max-manifest-bytes", "10"], 2,
        "cannot load manifest manifest.json: manifest_file_too_large"),
    "key is the public key": (lambda root, keys: ["sign", "manifest.json", "--key",
                                                   keys / "key.pub"], 2,
                              "is a public key; signing needs its private key"),
    "key is a directory": (lambda root, keys: ["sign", "manifest.json", "--key", keys], 2,
                           "not a regular file"),
    "signature exists": (lambda root, keys: ["sign", "manifest.json", "--key", keys / "key.pem"],
                         2, "manifest.json.sig exists; --force"),
    "signature over the key": (
        lambda root, keys: ["sign", "manifest.json", "--key", keys / "key.pem", "--signature",
                            keys / "key.pem", "--force"], 2, "is the private key"),
    "signature over the index": (
        lambda root, keys: ["sign", "manifest.json", "--key", keys / "key.pem", "--signature",
                            "index.kdrq", "--force"], 2, "is a file the manifest names"),
    "signature over a hard link to the manifest": (
        lambda root, keys: (os.link(root / "manifest.json", root / "alias"),
                            ["sign", "manifest.json", "--key", keys / "key.pem", "--signature",
                             "alias", "--force"])[1], 2, "is the manifest itself"),
}


@pytest.mark.parametrize("case", list(SIGN_REFUSALS))
def test_sign_refusals_write_nothing(index_dir: Path, tmp_path: Path, case: str) -> None:
    prepare, status, reason = SIGN_REFUSALS[case]
    argv = prepare(index_dir, tmp_path)
    before = {p.name: p.read_bytes() for p in index_dir.iterdir() if p.is_file()}
    key = (tmp_path / "key.pem").read_bytes()
    result = cli(*argv, cwd=index_dir, env={"WRONG": "not it"})
    assert result.returncode == status, result.stderr
    # The reason on the first line; indented notes may follow it.
    assert reason in result.stderr.splitlines()[0] and "Traceback" not in result.stderr
    assert {p.name: p.read_bytes() for p in index_dir.iterdir() if p.is_file()} == before
    assert (tmp_path / "key.pem").read_bytes() == key


def test_end_of_input_at_the_password_prompt_is_refused_cleanly(
        monkeypatch: pytest.MonkeyPatch) -> None:
    def end_of_input(prompt: str) -> str:
        raise EOFError

    monkeypatch.setattr(sys, "stdin", type("Terminal", (), {"isatty": lambda self: True})())
    monkeypatch.setattr(getpass, "getpass", end_of_input)
    ask = signing_cli._password(argparse.Namespace(password_env=None, key="key.pem"))
    assert callable(ask)
    with pytest.raises(signing.SignatureInputError, match="no password given for key.pem"):
        ask()


def test_package_works_without_cryptography(index_dir: Path, tmp_path: Path) -> None:
    code = """if True:
        import sys
        sys.modules["cryptography"] = None  # as if the extra were not installed
        import karnid_manifest
        from karnid_manifest import cli
        assert karnid_manifest.verify_for_load("manifest.json")["artifact_path"]
        try:
            karnid_manifest.sign_manifest("manifest.json", sys.argv[1])
        except karnid_manifest.SigningUnavailableError as exc:
            print(exc)
        sys.exit(cli.main(["verify", "manifest.json", "--public-key", sys.argv[2]]))
    """
    result = subprocess.run([sys.executable, "-c", code, tmp_path / "key.pem",
                             tmp_path / "key.pub"], cwd=index_dir,
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 2, result.stderr
    assert result.stdout.count("pip install 'karnid-manifest[signing]'") == 1
    assert "pip install 'karnid-manifest[signing]'" in result.stderr


def test_a_key_openssl_fails_to_set_up_is_an_input_error(tmp_path: pathlib.Path) -> None:
    pytest.importorskip("cryptography")
    # An X25519 key body that the PEM parser accepts and key setup rejects as an internal error.
    key = tmp_path / "key.pem"
    key.write_bytes(b"-----BEGIN PRIVATE KEY-----\n"
                    b"MC4CAQAwBQYDK2VvBCIEIPjrkXiPfyK+NmdFuXSMxrdCKbNCWaUj6W0PlEOnbXyE\n"
                    b"-----END PRIVATE KEY-----")
    with pytest.raises(karnid_manifest.SignatureInputError, match="not a usable private key"):
        signing.check_private_key(key, "password")
