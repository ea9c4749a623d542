"""multipart/form-data bodies read back with the standard library's MIME
parser, the way a server that did not write the client would read them."""

import base64
import email.policy
from email.parser import BytesParser


def parse_form(content_type, body):
    """The parts of a form as [{"name", "filename", "headers", "content_b64"}]
    and the parser's complaints (defect class names)."""
    head = f"Content-Type: {content_type}\r\n\r\n".encode("latin-1")
    message = BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    defects = [type(d).__name__ for d in message.defects]
    parts = []
    if message.is_multipart():
        for part in message.iter_parts():
            defects += [type(d).__name__ for d in part.defects]
            parts.append(
                {
                    "name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_filename(),
                    "headers": [[k, str(v)] for k, v in part.items()],
                    "content_b64": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
                }
            )
    else:
        defects.append("NotMultipart")
    return parts, defects
